#pragma once

#include <string>

namespace oi::hosts {

// The build's configuration server and report service, base URLs without a trailing slash.
// Development builds let INSTALLER_CONFIG_URL and INSTALLER_REPORT_URL in the environment replace
// them, so tests can serve both on free ports; release builds never read those variables.
std::string config_url();
std::string report_url();

}  // namespace oi::hosts
