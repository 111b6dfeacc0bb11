// The real installer binary, run headless against loopback servers with real archives, an
// isolated HOME and stand-ins for the opener and the privileged runner. The build's hosts are
// fixed loopback ports (the development presets); a test that needs the configuration server
// (the alternate feed) or the report service serves it on the port the build names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/product.h"
#include "core/task.h"
#include "install/extract.h"
#include "net/url.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::read_file;
using oi::test::ScopedEnv;
using oi::test::TempDir;
using oi::test::write_file;
using ::testing::HasSubstr;

constexpr const char* kName = "Quillet Harborline Video Downloader";
std::uint16_t port_of(const char* url) {
    auto parsed = oi::net::parse_url(url);
    EXPECT_TRUE(parsed && parsed->port_number()) << url << " is not a loopback URL with a port";
    return parsed && parsed->port_number() ? *parsed->port_number() : 0;
}
const std::uint16_t kConfigPort = port_of(oi::product::kConfigUrl);
const std::uint16_t kReportPort = port_of(oi::product::kReportUrl);
constexpr const char* kAlternatePath = "/config/mac/video/harbor/quillet/latest-mac.yml";

std::string md5(const fs::path& file) {
    return oi::run_process("md5sum", {file.string()})->standard_output.substr(0, 32);
}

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

// One product on disk and on a loopback feed server.
struct E2E {
    TempDir home;
    FixtureServer feed;
    fs::path archives = home / "archives";
    std::string core_md5;

    E2E() {
        fs::create_directories(home / "src" / "core");
        fs::create_directories(home / "src" / (std::string(kName) + ".app") / "Contents");
        fs::create_directories(archives);
        fs::create_directories(home / "bin");
        write_file(home / "src" / "core" / "lib.txt", "core 2");
        write_file(home / "src" / (std::string(kName) + ".app") / "Contents" / "version", "new");
        pack("core.7z", home / "src" / "core");
        pack("app.zip", home / "src" / (std::string(kName) + ".app"));
        core_md5 = md5(archives / "core.7z");
        write_file(home / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$HOME/opened\"\n");
        write_file(home / "bin" / "pkexec", "#!/bin/sh\necho refused >&2\nexit 126\n");
        fs::permissions(home / "bin" / "xdg-open", fs::perms::all);
        fs::permissions(home / "bin" / "pkexec", fs::perms::all);
    }
    void pack(const std::string& name, const fs::path& path) {
        auto run = oi::install::run_seven_zip({"a", "-bso0", "-bsp0", (archives / name).string(), path.string()});
        ASSERT_TRUE(run && run->exit_code == 0);
    }
    std::string feed_text(const std::string& md5_of_core) const {
        return "version: 2.0.0\nfiles:\n  - url: app.zip\n    sha512: " +
               oi::run_process("sh", {"-c", "openssl dgst -sha512 -binary \"$0\" | base64 -w0", (archives / "app.zip").string()})
                   ->standard_output.substr(0, 88) +
               "\n    size: " + std::to_string(fs::file_size(archives / "app.zip")) +
               "\ncomponments:\n  - role: core\n    version: '2'\n    url: /core.7z\n    md5: " + md5_of_core +
               "\n    size: " + std::to_string(fs::file_size(archives / "core.7z")) + "\n";
    }
    void serve(const std::string& md5_of_core) {
        feed.serve_file("/core.7z", read_file(archives / "core.7z"));
        feed.serve_file("/app.zip", read_file(archives / "app.zip"));
        feed.route("/latest-mac.yml", [text = feed_text(md5_of_core)](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    }
    Finished install(const std::string& feed_url) const {
        ScopedEnv home_env("HOME", home.path().c_str());
        ScopedEnv path_env("PATH", ((home / "bin").string() + ":/usr/bin:/bin").c_str());
        ScopedEnv feed_env("FEED_URL", nullptr);
        auto result = oi::run_process(OI_INSTALLER_BINARY, {"--headless", "--feed-url", feed_url});
        EXPECT_TRUE(result);
        return Finished{result->exit_code.value_or(-1), result->standard_output, result->standard_error};
    }
    fs::path bundle() const { return home / "Applications" / (std::string(kName) + ".app"); }
    fs::path data_root() const { return home / "Library" / "Application Support" / kName; }
    fs::path log_file() const {
        return home / "Library" / "Logs" / "com.quillet.harbor.installer" / (std::string(kName) + " Installer.log");
    }
};

TEST(Headless, InstallsTheProduct) {
    E2E e;
    e.serve(e.core_md5);
    FixtureServer reports(oi::test::FixtureScheme::http, kReportPort);
    reports.route("/bugreport/BugReport.php", [&](const FixtureRequest&) {
        return FixtureResponse{.body = R"({"version":2,"server_url":")" + reports.url("/upload") + "\"}"};
    });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = run.err_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), R"(install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
    EXPECT_EQ(lines.back(), R"(install_finished {"error":false,"message":null})");
    EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
    EXPECT_EQ(read_file(e.data_root() / "com.quillet.harbor" / "core" / "lib.txt"), "core 2");
    EXPECT_THAT(read_file(e.data_root() / "componments.json"), HasSubstr("\"md5\":\"" + e.core_md5 + "\""));
    EXPECT_EQ(read_file(e.home / "opened"), e.bundle().string() + "\n");
    EXPECT_THAT(read_file(e.log_file()), HasSubstr("[INFO][online_installer] install video/harbor/quillet, name: " +
                                                    std::string(kName) + ", com.quillet.harbor, feed " +
                                                    e.feed.url("/latest-mac.yml")));
    EXPECT_THAT(run.out, HasSubstr("[INFO][online_installer] Download finished"));
    EXPECT_TRUE(reports.requests_for("/upload").empty());
}

TEST(Headless, TwoInstallersAtOnceDoNotSpoilEachOther) {
    E2E e;
    // Slow enough that the two runs overlap in every phase.
    e.feed.serve_file("/core.7z", read_file(e.archives / "core.7z"),
                      oi::test::FileOptions{.piece_size = 64, .piece_delay = std::chrono::milliseconds(2)});
    e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"),
                      oi::test::FileOptions{.piece_size = 64, .piece_delay = std::chrono::milliseconds(2)});
    e.feed.route("/latest-mac.yml", [text = e.feed_text(e.core_md5)](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    ScopedEnv home_env("HOME", e.home.path().c_str());
    ScopedEnv path_env("PATH", ((e.home / "bin").string() + ":/usr/bin:/bin").c_str());
    ScopedEnv feed_env("FEED_URL", nullptr);
    auto start = [&] {
        return oi::Task<oi::Result<oi::ProcessResult>>::spawn(
            [&] { return oi::run_process(OI_INSTALLER_BINARY, {"--headless", "--feed-url", e.feed.url("/latest-mac.yml")}); });
    };
    auto first = start();
    auto second = start();
    for (auto* task : {&first, &second}) {
        auto result = task->join();
        ASSERT_TRUE(result && *result);
        EXPECT_EQ((**result).exit_code, 0) << (**result).standard_error;
    }
    EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
    EXPECT_EQ(read_file(e.data_root() / "com.quillet.harbor" / "core" / "lib.txt"), "core 2");
    EXPECT_TRUE(fs::exists(e.data_root() / "installer-cache" / "1"));
    EXPECT_TRUE(fs::exists(e.data_root() / "installer-cache" / "2"));
}

TEST(Headless, FailuresExitWithTheirMessage) {
    struct Case {
        std::string name;
        std::function<std::string(E2E&)> setup;  // returns the feed URL
        std::string message;
    };
    const std::vector<Case> cases = {
        {"feed unreachable at both locations",
         [](E2E&) { return "http://127.0.0.1:" + std::to_string(oi::test::refused_port()) + "/latest-mac.yml"; },
         "get yml info failure"},
        {"a component that never verifies",
         [](E2E& e) {
             e.serve("00112233445566778899aabbccddeeff");
             return e.feed.url("/latest-mac.yml");
         },
         "Download failed"},
        {"a broken bundle archive",
         [](E2E& e) {
             write_file(e.archives / "app.zip", std::string("PK\x03\x04", 4) + std::string(300, 'x'));
             e.serve(e.core_md5);
             fs::create_directories(e.bundle() / "Contents");
             write_file(e.bundle() / "Contents" / "version", "old");
             return e.feed.url("/latest-mac.yml");
         },
         "exec 7z error, error code Some(2)"},
    };
    for (const auto& c : cases) {
        E2E e;
        const std::string url = c.setup(e);
        const Finished run = e.install(url);
        EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.err;
        ASSERT_FALSE(run.err_lines().empty()) << c.name;
        EXPECT_EQ(run.err_lines().back(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(e.home / "opened")) << c.name;
        if (c.message == "Download failed") {
            EXPECT_FALSE(fs::exists(e.data_root() / "com.quillet.harbor" / "core")) << c.name;
            EXPECT_FALSE(fs::exists(e.bundle())) << c.name;
        }
        if (c.message.starts_with("exec 7z error")) {
            EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "old");
        }
    }
}

TEST(Headless, RepeatedWrongDigestTakesTheAlternateFeeds) {
    E2E e;
    // The feed's digest is stale; the configuration server's copy of the feed has the right one.
    e.serve("ffffffffffffffffffffffffffffffff");
    FixtureServer config(oi::test::FixtureScheme::http, kConfigPort);
    config.route(kAlternatePath, [text = e.feed_text(e.core_md5)](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("core get md5 from alternate url: " + e.core_md5));
    EXPECT_THAT(read_file(e.data_root() / "componments.json"), HasSubstr("\"md5\":\"" + e.core_md5 + "\""));
    EXPECT_EQ(config.requests_for(kAlternatePath).size(), 1u);
}

TEST(Headless, AFailedRunSendsTheBugReport) {
    E2E e;
    FixtureServer reports(oi::test::FixtureScheme::http, kReportPort);
    reports.route("/bugreport/BugReport.php", [&](const FixtureRequest&) {
        return FixtureResponse{.body = R"({"version":2,"server_url":")" + reports.url("/upload") + "\"}"};
    });
    reports.route("/upload", [](const FixtureRequest&) { return FixtureResponse{.body = "ok"}; });
    // The feed answers late, so the report location is known by the time the run fails.
    e.feed.route("/latest-mac.yml", [](const FixtureRequest&) {
        return FixtureResponse{.status = 404, .body = "<html>gone</html>", .stall = std::chrono::milliseconds(1500)};
    });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    EXPECT_EQ(run.exit_code, 1);
    const auto uploads = reports.requests_for("/upload");
    ASSERT_EQ(uploads.size(), 1u) << run.out;
    EXPECT_THAT(uploads[0].body, HasSubstr("name=\"upload1\"; filename=\"com.quillet.harbor.installer-mac.zip\""));
    EXPECT_THAT(run.out, HasSubstr("report data sent successfully!"));
    const auto config = reports.requests_for("/bugreport/BugReport.php");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_THAT(config[0].target, HasSubstr("versionNubmer=1.1.3"));
}

}  // namespace
