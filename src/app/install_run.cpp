#include "app/install_run.h"

#include <algorithm>
#include <map>

#include "app/events.h"
#include "core/file_lock.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/process.h"
#include "core/product.h"
#include "core/strings.h"
#include "core/task.h"
#include "feed/retrieval.h"
#include "install/installer.h"
#include "install/state_files.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/platform.h"
#include "report/report.h"
#include "transfer/acquire.h"
#include "transfer/download_cache.h"
#include "transfer/resume.h"

namespace oi::app {

std::atomic<bool> RUNNING_INSTALL{false};

namespace {

using transfer::ProgressMessage;

constexpr const char* kInstallLockName = ".install.lock";

// Keeps the latest count per role (a retried download starts again at 0) and turns their sum
// into a percentage of the whole download. Every piece of every connection arrives here; the
// limiter lets through what a window can show.
void aggregate_progress(Receiver<ProgressMessage> receiver, ProgressLimiter& progress, std::uint64_t total) {
    std::map<std::string, std::uint64_t> latest;
    while (auto message = receiver.recv()) {
        latest[message->first] = message->second;
        std::uint64_t sum = 0;
        for (const auto& [role, count] : latest) sum += count;
        const double percentage = static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100.0;
        progress.update({InstallState::Downloading, std::nullopt, percentage, total});
    }
    // The download's last count reaches the page before anything of the install phase.
    progress.flush();
}

// What the install phase of `info`'s product changes.
Result<install::InstallPaths> install_paths(const AppInfo& info) {
    OI_TRY(data_root, install::get_appdata_dir(info.name));
    OI_TRY(bundle, install::bundle_path(info.name));
    return install::InstallPaths{*data_root, *data_root / info.appId, *data_root / install::kStateFileName, *bundle};
}

// Under a key, the release to install must be one the installer can order, and not older than the
// installed one: a version it cannot order would turn the guard off for every later run.
Status check_release_order(const std::filesystem::path& data_root, const std::string& version) {
    if (!feed::compare_versions(version, version)) {
        const std::string text = "the feed's version " + version + " is not a version the installer can order: refused";
        log::app().error("{}", text);
        return fail(ErrorKind::feed, text);
    }
    const auto installed = install::read_installed_release(data_root);
    if (!installed) return {};
    const auto order = feed::compare_versions(version, *installed);
    if (order && *order < 0) {
        const std::string text =
            "version " + version + " is older than the installed " + *installed + ": refused as a downgrade";
        log::app().error("{}", text);
        return fail(ErrorKind::feed, text);
    }
    return {};
}

// Undoes (or finishes) the install phase of a run that was killed, so the user has their product
// back even if this run fails before it installs anything. Skipped while another installer
// process holds the install lock: that one is alive and owns whatever is on disk.
void recover_if_idle(const AppInfo& info) {
    auto paths = install_paths(info);
    if (!paths || !install::interrupted_install_left(*paths)) return;
    auto lock = FileLock::try_acquire(paths->data_root / kInstallLockName);
    if (!lock || !*lock) return;
    install::recover_interrupted_install(*paths);
}

}  // namespace

std::string alternate_feed_url(const AppInfo& info, const std::string& config_url) {
    return config_url + "/config/mac/" + info.business + "/" + info.product + "/" + info.brand + "/latest-mac.yml";
}

std::uint64_t calc_totol_download_size(const feed::Config& config) {
    std::uint64_t total = 0;
    for (const auto& component : config.componments) total += component.size;
    return total;
}

namespace {

// Whom the feeds of this run must come from: anyone for a product without a key; otherwise the
// owner of one of its keys, at the installed version or later.
Result<feed::FeedTrust> feed_trust(const AppInfo& info, const InstallPlan& plan) {
    feed::FeedTrust trust;
    if (plan.feed_public_key.empty()) return trust;
    auto keys = feed::parse_public_keys(plan.feed_public_key);
    if (!keys) {
        log::app().error("the product's feed key is unusable: {}", keys.error().message);
        return fail(ErrorKind::feed, feed::kGetYmlFailure);
    }
    trust.keys = std::move(*keys);
    if (auto data_root = install::get_appdata_dir(info.name))
        trust.installed_version = install::read_installed_release(*data_root);
    return trust;
}

}  // namespace

Status run_install(const AppInfo& info, const InstallPlan& plan, Host& host) {
    // Held-back progress goes out when the run returns, before its finish event.
    ProgressLimiter progress(host);
    progress.update({InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt});
    recover_if_idle(info);
    const std::string alternate = net::encode_location(alternate_feed_url(info, plan.config_url));
    OI_TRY(trust, feed_trust(info, plan));
    Result<feed::Config> config;
    std::optional<feed::FetchFailure> fetch_failure;
    {
        // The feed's client goes before the downloads, and its idle connection with it.
        OI_TRY(client, net::create_http_client(plan.proxies));
        config = feed::parse_yml(*client, info.feedUrl, alternate, &fetch_failure, *trust);
    }
    if (!config) {
        log::app().error("Failed to parse yml: {}", config.error().message);
        // The page shows the fixed text; whoever reads the log (or the report) learns why.
        if (fetch_failure)
            log::app().error("last feed attempt: get {} error {}", fetch_failure->url, fetch_failure->error.message);
        return fail(config.error());
    }
    log::app().info("get config finish, version: {}", config->version);
    progress.update({InstallState::Downloading, std::nullopt, 0.0, 0});

    OI_TRY(data_root, install::get_appdata_dir(info.name));
    if (auto made = install::make_dir_exist(*data_root); !made) return fail(made.error());
    OI_TRY(install_dir, install::make_dir_exist(*data_root / info.appId));
    OI_TRY(cache, transfer::DownloadCache::open(*data_root / install::kCacheDirName));
    // A second installer process may run at the same time; each run downloads into a folder of
    // its own, so neither truncates or rewrites an archive the other has verified.
    OI_TRY(run_folder, cache->claim_run_folder(*data_root / kInstallLockName));
    const std::filesystem::path& cache_dir = run_folder->path();

    const std::uint64_t total = calc_totol_download_size(*config);
    log::app().debug("total download size: {}", total);

    // The acquisitions ask the alternate feed, through the feed cache, when a digest keeps failing.
    const transfer::AlternateDigest alternate_digest = [alternate, trust = *trust, version = config->version](
                                                           const net::HttpClient& feed_client,
                                                           const std::string& role) -> Result<std::string> {
        OI_TRY(component, feed::get_alternate_component(feed_client, alternate, role, version, trust));
        return component->md5;
    };
    auto [sender, receiver] = make_channel<ProgressMessage>(transfer::kChannelCapacity);
    auto aggregator = Task<void>::spawn(
        [r = std::move(receiver), &progress, total]() mutable { aggregate_progress(std::move(r), progress, total); });
    // Every acquisition costs threads, connections and open files while it runs; a few at a time
    // keep a feed of any length within the process's limits, and the rest wait in feed order.
    const std::string dir = cache_dir.string();
    auto acquired = run_bounded<LocalComponent>(config->componments.size(), kMaxAcquisitions, [&](std::size_t i) {
        return transfer::download_componment(config->componments[i], dir, alternate_digest, sender, plan.proxies);
    });
    sender.reset();

    std::vector<LocalComponent> components;
    std::optional<Error> abnormal;
    for (auto& joined : acquired) {
        if (joined) {
            components.push_back(std::move(*joined));
        } else if (!abnormal) {
            log::app().error("Failed to download files: {}", joined.error().message);
            abnormal = joined.error();
        }
    }
    // Every sender is gone now, so the aggregator has seen the last count. It only passes counts
    // on: a failure of its own says nothing the acquisitions' results above do not.
    (void)aggregator.join();
    if (abnormal) return fail(*abnormal);
    log::app().info("Download finished");
    if (std::any_of(components.begin(), components.end(), [](const auto& c) { return !c.path; }))
        return fail(ErrorKind::download, "Download failed");

    // Unpacking and the bundle step take turns between processes: one run's removal of a role
    // folder must not meet another's extraction into it.
    OI_TRY(installing, FileLock::acquire(*data_root / kInstallLockName));
    // Another installer may have installed a newer release while this one downloaded: the order
    // is checked again where no other install can come between the check and the install.
    if (!trust->keys.empty()) OI_TRY_STATUS(check_release_order(*data_root, config->version));
    OI_TRY(paths, install_paths(info));
    OI_TRY(transaction, install::InstallTransaction::begin(*paths));
    std::vector<LocalComponent> support;
    for (const auto& component : components)
        if (component.role != kInstallerRole) support.push_back(component);
    const install::InstallProgress installing_progress = [&progress](const std::string& role, double percent,
                                                                     std::uint64_t total_bytes) {
        progress.update({InstallState::Installing, role, percent, total_bytes});
    };
    // Any failure from here on rolls the transaction back when it goes out of scope: the support
    // components, the state file and the bundle are then exactly as they were.
    if (auto installed = transaction->install_components(support, installing_progress); !installed) return installed;
    if (transaction->write_components_json(support)) log::app().info("write components.json");
    progress.update({InstallState::Installing, std::string(kInstallerRole), std::nullopt, std::nullopt});
    if (auto installed = transaction->install_application(components); !installed) return installed;
    // What a later signed run compares its feed's version with: journaled with the install, so a
    // run cut after its commit cannot leave the new release without its record.
    OI_TRY_STATUS(transaction->write_installed_release(config->version));
    OI_TRY(committed, transaction->commit());
    // The archives served their purpose; their download records would only describe files that
    // are gone.
    for (const auto& component : components)
        if (component.path) transfer::discard_download(*component.path);
    return {};
}

namespace {

// Whatever happens while it lives, the page hears install_finished exactly once and the flag is
// cleared: Retry depends on both, and the headless installer waits for the event.
class FinishGuard {
public:
    explicit FinishGuard(Host& host) : host_(host) {}
    ~FinishGuard() { failed("install failed"); }
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;

    void failed(const std::string& message) noexcept { finish(InstallResult{true, message}); }
    void succeeded() noexcept { finish(InstallResult{false, std::nullopt}); }

private:
    void finish(const InstallResult& result) noexcept {
        if (done_) return;
        done_ = true;
        try {
            // Nobody is left to tell when the outcome itself cannot be delivered.
            (void)host_.emit(result);
        } catch (...) {
            // The flag must still be cleared.
        }
        RUNNING_INSTALL = false;
    }

    Host& host_;
    bool done_ = false;
};

}  // namespace

// The command body proper; install_command wraps it so that nothing it throws goes unanswered.
static void install_body(AppInfo info, const InstallPlan& plan, Host& host, FinishGuard& finish) {
    const std::string version = product::kInstallerVersion;
    auto holder = std::make_shared<report::ReportUrlHolder>();
    // The configuration is fetched beside the run; a failure waits a bounded time for it, so a
    // run that fails at once still reports and a silent service delays the failure screen little.
    report::start_report_config_task(holder, info.appId, version, plan.report_url, plan.proxies).detach();
    if (plan.feed_url) info.feedUrl = *plan.feed_url;
    // The build's location is encoded like one from the command line or the environment.
    info.feedUrl = net::encode_location(info.feedUrl);
    log::app().info("install {}/{}/{}, name: {}, {}, feed {}", info.business, info.product, info.brand, info.name,
                    info.appId, info.feedUrl);
    Status result;
    try {
        result = run_install(info, plan, host);
    } catch (const std::exception& e) {
        result = fail(std::string("install failed: ") + e.what());
    }
    if (!result) {
        log::app().error("failed to install app: {}", result.error().message);
        report::send_report_if_configured(*holder, info.appId, info.name, version, plan.proxies);
        finish.failed(result.error().message);
        return;
    }
    finish.succeeded();
    if (auto bundle = install::bundle_path(info.name)) {
        const platform::CommandLine open = platform::open_command(bundle->string());
        // The install has succeeded either way; the user can open the product themselves.
        if (auto opened = run_process(open.program, open.args); !opened)
            log::app().warn("cannot open {}: {}", bundle->string(), opened.error().message);
    }
}

void install_command(AppInfo info, const InstallPlan& plan, Host& host) {
    if (RUNNING_INSTALL.exchange(true)) return;
    FinishGuard finish(host);
    try {
        install_body(std::move(info), plan, host, finish);
    } catch (const std::exception& e) {
        log::app().error("failed to install app: {}", e.what());
        finish.failed(std::string("install failed: ") + e.what());
    } catch (...) {
        finish.failed("install failed");
    }
}

}  // namespace oi::app
