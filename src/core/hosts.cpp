#include "core/hosts.h"

#include <cstdlib>

#include "core/product.h"

namespace oi::hosts {

namespace {

std::string from_build_or_environment([[maybe_unused]] const char* variable, const char* built_in) {
#if OI_HOSTS_FROM_ENV
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
#endif
    return built_in;
}

}  // namespace

std::string config_url() { return from_build_or_environment("INSTALLER_CONFIG_URL", product::kConfigUrl); }

std::string report_url() { return from_build_or_environment("INSTALLER_REPORT_URL", product::kReportUrl); }

}  // namespace oi::hosts
