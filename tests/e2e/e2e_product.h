// The product the end-to-end tests install: real archives on a loopback feed server, an isolated
// HOME with stand-ins for the opener and the privileged runner, and the installer binary run in it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/fixture_server.h"
#include "support/test_product.h"
#include "support/test_support.h"

namespace e2e {

namespace fs = std::filesystem;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::read_file;
using oi::test::ScopedEnv;
using oi::test::TempDir;
using oi::test::write_file;

inline const std::string kName = oi::test::product().name;
inline constexpr const char* kAlternatePath = "/config/mac/video/harbor/quillet/latest-mac.yml";

inline std::string md5(const fs::path& file) { return oi::test::md5_of_file(file); }

struct Finished {
    int exit_code = -1;
    std::string out, err;
    std::vector<std::string> err_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

using oi::test::refused_base;

// One product on disk and on a loopback feed server: the standard release, its sources under
// HOME/src and its archives under HOME/archives.
struct E2E {
    TempDir home;
    FixtureServer feed;
    fs::path archives = home / "archives";
    oi::test::ProductRelease release;
    std::string core_md5;
    std::string config_base = refused_base();
    std::string report_base = refused_base();
    // The public key the installer must find the feed signed with; empty: the build's own (none).
    std::string feed_key;

    // `core_padding` bytes of a position pattern go into the core component, stored uncompressed,
    // so a large enough padding makes its download a ranged one.
    explicit E2E(std::uint64_t core_padding = 0) : release{.core_padding = core_padding} {
        release.build(home / "src", archives);
        core_md5 = md5(archives / "core.7z");
        oi::test::write_stand_ins(home / "bin", oi::test::StandIns::recording);
    }
    std::string feed_text(const std::string& md5_of_core) const { return release.feed(archives, md5_of_core).yaml(); }
    void serve(const std::string& md5_of_core) {
        feed.serve_file("/core.7z", read_file(archives / "core.7z"));
        feed.serve_file("/app.zip", read_file(archives / "app.zip"));
        feed.route("/latest-mac.yml",
                   [text = feed_text(md5_of_core)](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    }
    // The installer's environment for as long as the object lives.
    struct Environment {
        explicit Environment(const E2E& e)
            : home("HOME", e.home.path().c_str()),
              path("PATH", ((e.home / "bin").string() + ":/usr/bin:/bin").c_str()),
              feed("FEED_URL", nullptr),
              config("INSTALLER_CONFIG_URL", e.config_base.c_str()),
              report("INSTALLER_REPORT_URL", e.report_base.c_str()),
              key("OI_FEED_PUBLIC_KEY", e.feed_key.empty() ? nullptr : e.feed_key.c_str()) {}
        ScopedEnv home, path, feed, config, report, key;
    };
    Finished install(const std::string& feed_url) const {
        Environment environment(*this);
        auto result = oi::run_process(OI_INSTALLER_BINARY, {"--headless", "--feed-url", feed_url});
        EXPECT_TRUE(result);
        return Finished{result->exit_code.value_or(-1), result->standard_output, result->standard_error};
    }
    fs::path bundle() const { return oi::test::product().bundle(home.path()); }
    fs::path data_root() const { return oi::test::product().data_root(home.path()); }
    fs::path log_file() const { return oi::test::product().log_file(home.path()); }
};

// A report service on `reports` for `e`, and a feed that answers 404 only once the installer's log
// shows that the report location has arrived, so the run fails with the location known and
// sends its report to `reports`' "/upload".
inline void fail_with_a_report_to(E2E& e, FixtureServer& reports, std::string feed_body = "gone") {
    reports.route("/bugreport/BugReport.php", [&reports](const FixtureRequest&) {
        return FixtureResponse{.body = R"({"version":2,"server_url":")" + reports.url("/upload") + "\"}"};
    });
    reports.route("/upload", [](const FixtureRequest&) { return FixtureResponse{.body = "ok"}; });
    e.report_base = reports.url("");
    e.feed.route("/latest-mac.yml", [&e, feed_body = std::move(feed_body)](const FixtureRequest&) {
        EXPECT_TRUE(oi::test::wait_until([&] {
            std::error_code ec;
            return fs::exists(e.log_file(), ec) &&
                   oi::test::read_file(e.log_file()).find("success get bug report config") != std::string::npos;
        }));
        return FixtureResponse{.status = 404, .body = feed_body};
    });
}

// Holds each caller until `count` callers have arrived (or a broken test's limit passed).
class Rendezvous {
public:
    explicit Rendezvous(int count) : count_(count) {}
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        arrived_changed_.notify_all();
        arrived_changed_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_changed_;
    int count_;
    int arrived_ = 0;
};

}  // namespace e2e
