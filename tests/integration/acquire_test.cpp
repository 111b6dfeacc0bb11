#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task.h"
#include "support/fixture_server.h"
#include "support/test_support.h"
#include "transfer/acquire.h"
#include "transfer/digest.h"

namespace {

using oi::Component;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::transfer::ProgressMessage;

std::string md5_of(const std::string& data) {
    oi::test::TempDir dir;
    oi::test::write_file(dir / "f", data);
    return oi::transfer::calc_md5((dir / "f").string(), false).value();
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A component whose n-th download (counted by range requests) serves bodies[n-1].
struct Scenario {
    std::vector<std::string> bodies;
    std::string md5;
    std::optional<std::string> alternate_md5;  // none: the second opinion fails with alternate_error
    std::string alternate_error = "not found";
};

struct Outcome {
    oi::LocalComponent result;
    int downloads = 0;
    int alternate_requests = 0;
    std::vector<ProgressMessage> progress;
    std::string log;
};

Outcome acquire(const Scenario& scenario, std::string url_suffix = "") {
    FixtureServer server;
    int ranged = 0;
    std::mutex mutex;
    server.route("/c/core.7z", [&](const FixtureRequest& request) {
        std::lock_guard lock(mutex);
        // The size request of a download (the first byte) comes before its range request.
        const bool range = !oi::test::is_size_request(request);
        const int download = range ? ranged++ : ranged;
        const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(download), scenario.bodies.size() - 1);
        return oi::test::file_response(request, scenario.bodies[index]);
    });
    int lookups = 0;
    const oi::transfer::AlternateDigest alternate = [&](const oi::net::HttpClient&,
                                                        const std::string& role) -> oi::Result<std::string> {
        ++lookups;
        EXPECT_EQ(role, "core");
        if (!scenario.alternate_md5) return oi::fail(scenario.alternate_error);
        return *scenario.alternate_md5;
    };
    oi::test::TempDir dir;
    Component component{"core", "1.0", server.url("/c/core.7z") + url_suffix, scenario.md5, 3};
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(100);
    oi::test::LogCapture logs;
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_componment(component, dir.path().string(), alternate, std::move(s),
                                                 oi::test::proxies_from_environment());
    });
    Outcome outcome;
    while (auto message = receiver.recv()) outcome.progress.push_back(*message);
    outcome.result = task.join().value();
    outcome.downloads = ranged;
    outcome.alternate_requests = lookups;
    outcome.log = logs.text();
    if (outcome.result.path) {
        EXPECT_EQ(oi::test::read_file(*outcome.result.path),
                  scenario.bodies[std::min<std::size_t>(static_cast<std::size_t>(std::max(0, ranged - 1)),
                                                        scenario.bodies.size() - 1)]);
    }
    const auto targets = server.requests_for("/c/core.7z");
    if (!targets.empty()) {
        EXPECT_EQ(targets[0].target, "/c/core.7z" + url_suffix + "?t=1.0");
    }
    return outcome;
}

TEST(Acquisition, VerificationAndTheAlternateDigest) {
    const std::string good = "good", bad1 = "bad1", bad2 = "bad2";
    struct Case {
        std::string name;
        Scenario scenario;
        bool has_path;
        int downloads;
        int alternate_requests;
        std::string final_md5;
    };
    const std::vector<Case> cases = {
        {"empty digest accepts the first file", {{bad1}, ""}, true, 1, 0, ""},
        {"matching md5", {{good}, md5_of(good)}, true, 1, 0, md5_of(good)},
        {"upper-case md5 names the same bytes", {{good}, upper(md5_of(good))}, true, 1, 0, upper(md5_of(good))},
        {"three different wrong digests never ask the alternate feed",
         {{bad1, bad2, "bad3"}, md5_of(good)},
         false,
         3,
         0,
         md5_of(good)},
        {"a repeated wrong digest takes the alternate one",
         {{bad1, bad1, bad1}, md5_of(good), md5_of(bad1)},
         true,
         3,
         1,
         md5_of(bad1)},
        {"repeat first seen at the last attempt",
         {{bad1, bad2, bad2}, md5_of(good), md5_of(bad2)},
         false,
         3,
         1,
         md5_of(bad2)},
        {"an empty alternate digest does not switch verification off",
         {{bad1, bad1, bad1}, md5_of(good), ""},
         false,
         2,
         1,
         md5_of(good)},
        {"alternate feed without the role ends the attempts",
         {{bad1, bad1, bad1}, md5_of(good), std::nullopt},
         false,
         2,
         1,
         md5_of(good)},
        {"unreachable alternate feed ends the attempts",
         {{bad1, bad1, bad1}, md5_of(good), std::nullopt, "get yml info failure"},
         false,
         2,
         1,
         md5_of(good)},
    };
    for (const auto& c : cases) {
        Outcome outcome = acquire(c.scenario);
        EXPECT_EQ(outcome.result.path.has_value(), c.has_path) << c.name;
        EXPECT_EQ(outcome.downloads, c.downloads) << c.name;
        EXPECT_EQ(outcome.alternate_requests, c.alternate_requests) << c.name;
        EXPECT_EQ(outcome.result.md5, c.final_md5) << c.name;
        EXPECT_EQ(outcome.result.role, "core");
        EXPECT_EQ(outcome.result.version, "1.0");
        EXPECT_EQ(outcome.result.size, 3u);
        EXPECT_NE(outcome.log.find("[INFO][online_installer] end download component core"), std::string::npos)
            << c.name;
        // A file taken without any digest says so in the log.
        EXPECT_EQ(outcome.log.find("[WARN][online_installer] core has no digest in the feed") != std::string::npos,
                  c.scenario.md5.empty())
            << c.name;
    }
}

TEST(Acquisition, LogLinesAndProgressPerAttempt) {
    const std::string good = "good-bytes";
    Outcome outcome = acquire({{"bad-bytes", good}, md5_of(good)}, "?x=1");
    ASSERT_TRUE(outcome.result.path);
    EXPECT_THAT(outcome.log,
                ::testing::HasSubstr("core md5 not match: " + md5_of("bad-bytes") + " != " + md5_of(good)));
    EXPECT_THAT(outcome.log, ::testing::HasSubstr("[DEBUG][online_installer] try download 2/3 core"));
    EXPECT_THAT(outcome.log, ::testing::HasSubstr("start download component core 1.0, url: "));
    // Each attempt counts from zero again.
    std::vector<std::uint64_t> counts;
    for (const auto& [role, count] : outcome.progress) {
        EXPECT_EQ(role, "core");
        counts.push_back(count);
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{9, 10}));
}

TEST(Acquisition, InstallerPackageIsVerifiedWithSha512) {
    oi::test::TempDir dir;
    oi::test::write_file(dir / "p", "package");
    const std::string sha = oi::transfer::calc_sha512((dir / "p").string(), true).value();
    ASSERT_EQ(sha.size(), 88u);
    Outcome outcome = acquire({{"package"}, sha});
    EXPECT_TRUE(outcome.result.path);
    EXPECT_EQ(outcome.downloads, 1);
}

TEST(Acquisition, FailedDownloadsAreLoggedAndRetried) {
    FixtureServer server;
    server.route("/c/core.7z", [](const FixtureRequest&) { return FixtureResponse{.status = 404}; });
    oi::test::TempDir dir;
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(100);
    receiver.close();
    oi::test::LogCapture logs;
    auto result =
        oi::transfer::download_componment({"core", "1.0", server.url("/c/core.7z"), "", 3}, dir.path().string(),
                                          nullptr, sender, oi::test::proxies_from_environment());
    EXPECT_FALSE(result.path);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(logs.contains("Failed to download 3/3 " + server.url("/c/core.7z") + ": download error"));
}

}  // namespace

namespace {

TEST(Acquisition, AFileFromAnEarlierRunIsReusedOnlyWhileItMatchesItsDigest) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& cached)> between_runs;
        int second_run_range_requests;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"left as it was", [](const auto&) {}, 0, "core is complete from an earlier download: 70000 bytes reused"},
        {"damaged on disk, same size",
         [](const std::filesystem::path& cached) { oi::test::write_file(cached, std::string(70000, 'x')); }, 1,
         "core from an earlier download does not match its digest, fetching it again"},
        {"cut short", [](const std::filesystem::path& cached) { std::filesystem::resize_file(cached, 100); }, 1,
         "start download core"},
    };
    std::string body(70000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server;
        server.serve_file("/c/core.7z", body, {.headers = {{"ETag", "\"v1\""}}});
        oi::test::TempDir dir;
        const Component component{"core", "1.0", server.url("/c/core.7z"), md5_of(body), body.size()};
        auto run = [&] {
            auto [sender, receiver] = oi::make_channel<ProgressMessage>(100);
            auto task = oi::spawn([&, s = std::move(sender)]() mutable {
                return oi::transfer::download_componment(component, dir.path().string(), nullptr, std::move(s),
                                                         oi::test::proxies_from_environment());
            });
            std::vector<ProgressMessage> progress;
            while (auto message = receiver.recv()) progress.push_back(*message);
            auto result = task.join().value();
            EXPECT_FALSE(progress.empty());
            if (!progress.empty()) {
                EXPECT_EQ(progress.back().second, body.size());
            }
            return result;
        };
        const auto first = run();
        ASSERT_TRUE(first.path);
        c.between_runs(*first.path);
        const std::size_t before = server.requests_for("/c/core.7z").size();
        oi::test::LogCapture logs;
        const auto second = run();
        ASSERT_TRUE(second.path);
        EXPECT_EQ(oi::test::read_file(*second.path), body);
        int ranged = 0;
        const auto requests = server.requests_for("/c/core.7z");
        for (std::size_t i = before; i < requests.size(); ++i) ranged += oi::test::is_size_request(requests[i]) ? 0 : 1;
        EXPECT_EQ(ranged, c.second_run_range_requests);
        EXPECT_TRUE(logs.contains(c.log_line)) << logs.text();
        // A damaged file costs no attempt: one fetch repairs it.
        EXPECT_FALSE(logs.contains("try download 2/3 core"));
    }
}

}  // namespace
