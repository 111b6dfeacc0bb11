#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/host.h"
#include "app/plan.h"
#include "core/error.h"
#include "feed/manifest.h"

namespace oi::app {

// The arguments of the install command, in record order.
struct AppInfo {
    std::string business;
    std::string product;
    std::string name;
    std::string appId;
    std::string brand;
    std::string feedUrl;
};

// Components acquired at the same time; the others wait for a turn, in feed order.
inline constexpr std::size_t kMaxAcquisitions = 8;

// One install at a time: set by the command body's first step, cleared right after its
// install_finished event.
extern std::atomic<bool> RUNNING_INSTALL;

// "{config server}/config/mac/{business}/{product}/{brand}/latest-mac.yml"
std::string alternate_feed_url(const AppInfo& info, const std::string& config_url);

std::uint64_t calc_totol_download_size(const feed::Config& config);

// Fetches the feed, acquires the components (kMaxAcquisitions at a time), installs the support
// components, writes the state file and installs the bundle. Waits for every acquisition before
// returning, also when one of them failed, so nothing is still writing into the cache afterwards.
Status run_install(const AppInfo& info, const InstallPlan& plan, Host& host);

// The install command: one run, a bug report on failure, exactly one install_finished, and the
// installed application opened after success.
void install_command(AppInfo info, const InstallPlan& plan, Host& host);

}  // namespace oi::app
