#pragma once

#include <string>

#include "core/environment.h"

namespace oi::hosts {

// The build's configuration server and report service, base URLs without a trailing slash.
// Development builds let INSTALLER_CONFIG_URL and INSTALLER_REPORT_URL in `env` replace them, so
// tests can serve both on free ports; release builds never read those variables.
std::string config_url(const Environment& env);
std::string report_url(const Environment& env);

// The public key the product's feeds must be signed with (Base64 of the raw Ed25519 key), empty
// for a product whose feeds are not signed. Development builds let OI_FEED_PUBLIC_KEY in `env`
// replace it, an empty value included, so one build can run both ways in tests.
std::string feed_public_key(const Environment& env);

}  // namespace oi::hosts
