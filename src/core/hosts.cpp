/*
 * Picks the service addresses and the feed key: the built-in value, or in builds with
 * OI_HOSTS_FROM_ENV a variable that replaces it.
 */
#include "core/hosts.h"

#include "core/product.h"

namespace oi::hosts {

namespace {

std::string from_build_or_environment([[maybe_unused]] const Environment& env, [[maybe_unused]] const char* variable,
                                      const char* built_in, [[maybe_unused]] bool empty_counts) {
#if OI_HOSTS_FROM_ENV
    // An empty variable leaves a URL at its built-in value, but for the key it counts and replaces
    // the built-in one.
    if (auto value = env(variable); value && (empty_counts || !value->empty())) return *value;
#endif
    return built_in;
}

}  // namespace

std::string config_url(const Environment& env) {
    return from_build_or_environment(env, "INSTALLER_CONFIG_URL", product::kConfigUrl, false);
}

std::string report_url(const Environment& env) {
    return from_build_or_environment(env, "INSTALLER_REPORT_URL", product::kReportUrl, false);
}

std::string feed_public_key(const Environment& env) {
    return from_build_or_environment(env, "OI_FEED_PUBLIC_KEY", product::kFeedPublicKey, true);
}

}  // namespace oi::hosts
