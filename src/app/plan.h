#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "net/http_client.h"

namespace oi::app {

// Everything a run takes from its command line and environment, read once at start and handed
// down, so that no module below looks at either on its own.
struct InstallPlan {
    // FEED_URL or --feed-url: replaces the location the page's install call names.
    std::optional<std::string> feed_url;
    // The configuration server and the report service, base URLs without a trailing slash.
    std::string config_url;
    std::string report_url;
    // Base64 of the Ed25519 key the feed must be signed with; empty: feeds are not signed.
    std::string feed_public_key;
    // TRACE_URL, answered to the page's init.
    std::string trace_url;
    // The proxy variables the feed, component and report clients go by.
    net::ProxyVariables proxies;
};

InstallPlan resolve_plan(const std::vector<std::string>& args, const Environment& env);

}  // namespace oi::app
