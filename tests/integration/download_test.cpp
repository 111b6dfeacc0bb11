/*
 * Drives the ranged HTTP downloader against a local fixture server that can cut, stall, drip or
 * mislabel its answers. The helpers run a transfer in a spawned task, drain its progress channel
 * and then join the task for the result. The tests compare several traces of one transfer: the
 * bytes on disk, the requests the server saw, the progress counts and the captured log lines.
 * Faults are tied to request numbers: request 1 asks for the first byte to learn the size, and the
 * requests for the content come after it. The later tests check the digest and how a second
 * download continues an interrupted one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "core/task.h"
#include "support/fixture_server.h"
#include "support/test_support.h"
#include "transfer/digest.h"
#include "transfer/download.h"
#include "transfer/resume.h"

namespace {

using oi::test::direct_client;

using oi::test::FileOptions;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::transfer::ProgressMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t KiB = 1024;
// The product's plan scaled from MiB to KiB: the same splits and retries with bodies a thousand
// times smaller.
constexpr oi::transfer::PartPlan kSmallPlan{50 * KiB, 30 * KiB, 4};
// The same with each part in three pieces, as the product fetches a file of 400 MiB.
constexpr oi::transfer::PartPlan kPiecePlan{50 * KiB, 30 * KiB, 4, 10 * KiB + 1};

// Draws one 64-bit word per eight bytes, then one draw per leftover byte. For size 300 the first
// loop writes offsets 0 to 295 and the second fills 296 to 299. A given seed and size give the
// same body on each call, and the content varies along the file, so a block written at the wrong
// offset shows up as a mismatch, which a constant fill would hide.
std::string random_bytes(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    std::mt19937_64 random(seed);
    // The bound is i + 8 <= size because size - 8 would wrap around for a body shorter than one
    // word, such as the empty one.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&data[i], &word, 8);
    }
    for (std::size_t i = size - size % 8; i < size; ++i) data[i] = static_cast<char>(random());
    return data;
}

// Runs download_file and collects every progress message it sent.
struct Run {
    // Holds the placeholder failure "not run" until the task has been joined.
    oi::Result<std::string> result;
    // In the order received. A count is the total for the file so far, not the size of the last
    // block, so the last entry of a finished download equals the file size.
    std::vector<ProgressMessage> progress;
};

// The defaults give the small plan and no size bound, so a test passes these only when they matter
// to it. The reference arguments are used from the spawned task, and they stay valid because the
// function joins that task before it returns; a temporary client passed by a caller therefore
// lives long enough.
Run download(const std::string& url, const std::filesystem::path& dir, const oi::net::HttpClient& http,
             const oi::transfer::PartPlan& plan = kSmallPlan, std::uint64_t max_bytes = oi::transfer::kNoSizeLimit) {
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(oi::transfer::kChannelCapacity);
    // The sender moves into the task and from there into the download, so this function keeps no
    // sending end of its own. The receive loop below relies on that: it ends when the channel
    // does, and a sender left here would keep it open.
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_file("core", url, dir.string(), http, {}, std::move(s), plan, max_bytes);
    });
    Run run{oi::fail("not run"), {}};
    while (auto message = receiver.recv()) run.progress.push_back(*message);
    // Joined only after the channel has been drained. The channel has a fixed capacity, so waiting
    // for the task first could leave the download waiting for room while nobody receives.
    run.result = task.join().value();
    return run;
}

// A request without a Range header adds an empty string, so a plain fetch still counts as an entry
// and can be expected as "".
std::vector<std::string> ranges_seen(const FixtureServer& server, std::string_view path) {
    std::vector<std::string> ranges;
    for (const auto& request : server.requests_for(path)) ranges.push_back(request.header("Range"));
    return ranges;
}

// The name is the last path segment without query or fragment. Percent escapes are kept and
// lowered with the rest, and a raw space becomes %20, so "%C3%89t%C3%A9 X.7z" gives
// "%c3%89t%c3%a9%20x.7z". A URL whose path ends in a slash, or has no path, gives an empty name,
// which differs from no name at all for text that is not a URL with a path hierarchy.
TEST(FileName, LastSegmentStillEncodedInLowerCase) {
    struct Case {
        std::string url;
        std::optional<std::string> name;
    };
    for (const auto& c :
         {Case{"https://h/dl/Product-1.0.ZIP?t=1.0#x", "product-1.0.zip"},
          Case{"https://h/dl/%C3%89t%C3%A9 X.7z", "%c3%89t%c3%a9%20x.7z"}, Case{"https://h/dl/", ""},
          Case{"https://h", ""}, Case{"mailto:someone@example.com", std::nullopt}, Case{"not a url", std::nullopt}}) {
        auto name = oi::transfer::get_file_name(c.url);
        EXPECT_EQ(name.has_value(), c.name.has_value()) << c.url;
        // Both sides must hold a value before they are dereferenced; a difference in presence has
        // already been reported by the check above.
        if (name && c.name) {
            EXPECT_EQ(*name, *c.name) << c.url;
        }
    }
}

TEST(DownloadFile, SmallFileInOnePartWithCumulativeProgress) {
    FixtureServer server;
    const std::string body = random_bytes(300);
    server.serve_file("/files/Core-1.0.7z", body,
                      FileOptions{.piece_size = 100, .piece_delay = std::chrono::milliseconds(5)});
    oi::test::TempDir dir;
    // The leftover is 1000 bytes and the new body 300, so a download that only overwrote the start
    // would leave 700 old bytes at the end and fail the content comparison.
    oi::test::write_file(dir / "core-1.0.7z", std::string(1000, 'x'));  // a stale longer file
    oi::test::LogCapture logs;
    auto run = download(server.url("/files/Core-1.0.7z?t=1.0"), dir.path(), direct_client());
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(*run.result, (dir / "core-1.0.7z").string());
    EXPECT_EQ(oi::test::read_file(*run.result), body);
    ASSERT_FALSE(run.progress.empty());
    // Starting from 0 makes the strict comparison also reject a first message of 0 bytes. The
    // counts must rise with each message, and the final value has to be the whole file.
    std::uint64_t last = 0;
    for (const auto& [name, count] : run.progress) {
        EXPECT_EQ(name, "core");
        EXPECT_GT(count, last);
        last = count;
    }
    EXPECT_EQ(last, 300u);
    // The size request asks for the first byte; the one part asks for exactly the file.
    EXPECT_THAT(ranges_seen(server, "/files/Core-1.0.7z"), ElementsAre("bytes=0-0", "bytes=0-299"));
    // Requests are looked up by path without the query, while the target keeps it. Index 1 is the
    // request for the content, so this shows that the query survives beyond the size request.
    EXPECT_EQ(server.requests_for("/files/Core-1.0.7z")[1].target, "/files/Core-1.0.7z?t=1.0");
    const auto lines = logs.messages("online_installer::download");
    // The asserted length guards the four indexed reads below. The lines are compared by position,
    // so their order is part of what is tested, as is their exact text.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "start download core to \"" + (dir / "core-1.0.7z").string() + "\"");
    EXPECT_EQ(lines[1], server.url("/files/Core-1.0.7z?t=1.0") + " total_size is: 300, parts is: 1, part_size is: 300");
    EXPECT_EQ(lines[2], "start download " + server.url("/files/Core-1.0.7z?t=1.0") + " part: 0 299");
    EXPECT_EQ(lines[3], "end download " + server.url("/files/Core-1.0.7z?t=1.0") + " part: 0-299");
}

TEST(DownloadFile, LargeFileInFourRangesWithAResumedPart) {
    FixtureServer server;
    const std::uint64_t size = 120 * KiB + 3;
    const std::string body = random_bytes(size, 2);
    // The third request is the second part's first try: it breaks after 10 KiB.
    server.serve_file("/big.bin", body, FileOptions{.drop_after = {{3, 10 * KiB}}});
    oi::test::TempDir dir;
    oi::test::LogCapture logs;
    auto run = download(server.url("/big.bin"), dir.path(), direct_client());
    ASSERT_TRUE(run.result) << run.result.error().message;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 120 KiB binary bodies on a
    // mismatch.
    EXPECT_TRUE(oi::test::read_file(*run.result) == body);
    EXPECT_EQ(run.progress.back().second, size);
    // Rounds up, as the plan does: (122883 + 3) / 4 = 30721. The first three parts hold 30721
    // bytes and the last runs from 92163 to 122882, which is 30720, so the last range ends at size
    // - 1 and not at a multiple of the part length.
    const std::uint64_t part = (size + 3) / 4;
    auto ranges = ranges_seen(server, "/big.bin");
    // One size request, four first tries and one resumed try.
    ASSERT_EQ(ranges.size(), 6u);
    std::vector<std::string> expected = {"bytes=0-0", "bytes=0-" + std::to_string(part - 1),
                                         "bytes=" + std::to_string(part) + "-" + std::to_string(2 * part - 1),
                                         "bytes=" + std::to_string(2 * part) + "-" + std::to_string(3 * part - 1),
                                         "bytes=" + std::to_string(3 * part) + "-" + std::to_string(size - 1)};
    for (const auto& range : expected) EXPECT_THAT(ranges, ::testing::Contains(range));
    // The broken part resumed at its first missing byte.
    std::vector<std::string> resumed;
    std::set<std::string> first_tries(expected.begin(), expected.end());
    for (const auto& range : ranges)
        if (!first_tries.contains(range)) resumed.push_back(range);
    ASSERT_EQ(resumed.size(), 1u);
    // The parts are fetched side by side, so the test does not assume which one was cut; it works
    // back from the resumed header. For the second part that is "bytes=40961-61441": substr(6)
    // drops "bytes=", stoull stops at the dash with 40961, and taking off 10240 gives 30721, a
    // multiple of the part length. A part that restarted from its beginning would not appear among
    // the resumed ranges.
    const std::uint64_t broken_start = std::stoull(resumed[0].substr(6)) - 10 * KiB;
    EXPECT_EQ(broken_start % part, 0u);
    EXPECT_TRUE(
        logs.contains("part retries 1, offset " + std::to_string(broken_start + 10 * KiB) + ", download error: "));
}

TEST(DownloadFile, ServerWithoutRangesGetsOneWholeStream) {
    FixtureServer server;
    const std::string body = random_bytes(60 * KiB + 5, 3);
    server.serve_file("/norange.bin", body, FileOptions{.ranges = false});
    oi::test::TempDir dir;
    oi::test::LogCapture logs;
    auto run = download(server.url("/norange.bin"), dir.path(), direct_client());
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_TRUE(oi::test::read_file(*run.result) == body);
    EXPECT_EQ(run.progress.back().second, body.size());
    // Falling back to one stream must not make the count repeat or go backwards, so neighbouring
    // messages are compared from the second one on.
    for (std::size_t i = 1; i < run.progress.size(); ++i) EXPECT_GT(run.progress[i].second, run.progress[i - 1].second);
    EXPECT_TRUE(logs.contains("ignores byte ranges"));
}

// The answer carries no length, so only the Content-Range says where the body ends. The download
// has to stop after the 3000 bytes it asked for, keep the result as a success and write none of
// the 'z' bytes that follow.
TEST(DownloadFile, ARangeThatKeepsComingIsCutWhenComplete) {
    FixtureServer server;
    const std::string body = random_bytes(3000, 6);
    server.route("/f.bin", [&](const FixtureRequest& request) {
        if (request.header("Range").empty()) return oi::test::file_response(request, body);
        // The asked range, then bytes without end: about 20 s of them if they were all read.
        return FixtureResponse{.status = 206,
                               .headers = {{"Content-Range", "bytes 0-2999/3000"}},
                               .body = body + std::string(4'000'000, 'z'),
                               .content_length = false,
                               .piece_size = 1000,
                               .piece_delay = std::chrono::milliseconds(5)};
    });
    oi::test::TempDir dir;
    auto run = download(server.url("/f.bin"), dir.path(), direct_client());
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(oi::test::read_file(*run.result), body);
    EXPECT_EQ(run.progress.back().second, body.size());
}

TEST(DownloadFile, AResponseArrivesWithItsHeadEvenWhenItsBodyStalls) {
    FixtureServer server;
    const std::string body = random_bytes(2000, 7);
    server.route("/f.bin", [&](const FixtureRequest& request) {
        FixtureResponse response = oi::test::file_response(request, body);
        // The size request and the first range try send their heads and then nothing.
        if (request.path_number <= 2) {
            response.stall = std::chrono::seconds(5);
            // The head goes out and the stall begins before the first body byte, so whatever can
            // be learned from the headers is available at once. The stall of 5 s is far beyond the
            // client's 200 ms time-out.
            response.stall_after = 0;
        }
        return response;
    });
    oi::test::TempDir dir;
    oi::test::LogCapture logs;
    auto run = download(server.url("/f.bin"), dir.path(), direct_client(std::chrono::milliseconds(200)));
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(oi::test::read_file(*run.result), body);
    // The size is in the head of request 1, so its stalled body must not count as a failed size
    // request. Request 2 does need its body, times out, and is the one retry logged below.
    EXPECT_FALSE(logs.contains("get total size error"));
    EXPECT_TRUE(logs.contains("part retries 1, offset 0, download error: Timeout was reached"));
}

TEST(DownloadFile, AFileLargerThanItsBoundFails) {
    for (const bool announced : {true, false}) {
        FixtureServer server;
        // A server that serves ranges always tells the size in its Content-Range; only one that
        // ignores them and sends no length leaves it unknown.
        server.serve_file("/f.bin", random_bytes(5000, 8),
                          FileOptions{.ranges = announced, .content_length = announced});
        oi::test::TempDir dir;
        oi::test::LogCapture logs;
        // The last argument is the bound: 1000 bytes for a body of 5000. With the size known the
        // refusal comes before any content is requested; without it the bound can only be applied
        // while writing.
        auto result = download(server.url("/f.bin"), dir.path(), direct_client(), kSmallPlan, 1000).result;
        ASSERT_FALSE(result) << announced;
        EXPECT_EQ(result.error().message, "download error");
        if (announced) {
            // Refused on its announced size, before a byte is written.
            EXPECT_EQ(server.requests().size(), 1u);
            EXPECT_TRUE(logs.contains("announces 5000 bytes, more than the 1000 it may have"));
        } else {
            EXPECT_TRUE(logs.contains("the file grows past 1000 bytes"));
            // What was written before the refusal may stay on disk, but never more than the bound.
            EXPECT_LE(std::filesystem::file_size(dir / "f.bin"), 1000u);
        }
    }
}

TEST(DownloadFile, EveryByteOnceOverAtMostFourConnections) {
    // Sixteen pieces on four connections: the size costs one byte, every other byte is asked for
    // exactly once, and a connection that finished a piece carries the next (over TLS too, where
    // a new connection costs a handshake).
    const std::uint64_t size = 120 * KiB + 3;
    const std::string body = random_bytes(size, 14);
    for (const auto scheme : {oi::test::FixtureScheme::http, oi::test::FixtureScheme::https}) {
        SCOPED_TRACE(scheme == oi::test::FixtureScheme::http ? "http" : "https");
        FixtureServer server(scheme);
        server.serve_file("/f.bin", body);
        oi::net::ClientSettings settings;
        settings.http_proxy = settings.https_proxy = "";
        // The https round needs the fixture's own certificate authority, and the empty proxy
        // strings above keep both rounds direct, so the connections counted are the ones made to
        // the server.
        settings.ca_file = server.ca_file();
        oi::test::TempDir dir;
        auto run = download(server.url("/f.bin"), dir.path(), oi::net::HttpClient::create(settings).value(),
                            oi::transfer::PartPlan{50 * KiB, 30 * KiB, 4, 10 * KiB});
        ASSERT_TRUE(run.result) << run.result.error().message;
        EXPECT_TRUE(oi::test::read_file(*run.result) == body);
        std::uint64_t asked = 0;
        std::set<int> connections;
        for (const auto& request : server.requests_for("/f.bin")) {
            std::uint64_t from = 0;
            std::uint64_t to = 0;
            // Both ends must parse, so a request without a range or with an open one such as
            // "bytes=0-" fails here instead of leaving the sum below wrong.
            ASSERT_EQ(std::sscanf(request.header("Range").c_str(), "bytes=%lu-%lu", &from, &to), 2)
                << request.header("Range");
            asked += to - from + 1;
            connections.insert(request.connection);
        }
        // The extra byte is the size request's "bytes=0-0", so the sum is 122883 + 1 = 122884. A
        // piece fetched twice raises it and a gap lowers it; the content comparison above covers
        // errors that would cancel out.
        EXPECT_EQ(asked, size + 1);
        // The connection of the size request is in the set too, so it has to be reused by the
        // pieces or leave room for them within the four.
        EXPECT_LE(connections.size(), 4u);
    }
}

TEST(DownloadFile, TheSizeComesFromTheFirstByteOrIsLeftUnknown) {
    // What the size request (the first byte) gets back decides how the file is fetched: the
    // total of a 206's Content-Range (with or without a Content-Length), an open range when the
    // total is "*", one stream from a server that ignores ranges, and no second request for an
    // empty file.
    const std::string body = random_bytes(5000, 4);
    struct Case {
        std::string name;
        std::string body;
        FileOptions options;
        std::optional<std::string> total;  // replaces the Content-Range total of every 206
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {"no Content-Length", body, FileOptions{.content_length = false}, std::nullopt, {"bytes=0-0", "bytes=0-4999"}},
        {"total unknown", body, {}, "*", {"bytes=0-0", "bytes=0-"}},
        {"ranges ignored, no length",
         body,
         FileOptions{.ranges = false, .content_length = false},
         std::nullopt,
         {"bytes=0-0", ""}},
        {"empty file", "", {}, std::nullopt, {"bytes=0-0"}},
        {"empty file, ranges ignored", "", FileOptions{.ranges = false}, std::nullopt, {"bytes=0-0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server;
        server.route("/f.bin", [&](const FixtureRequest& request) {
            FixtureResponse response = oi::test::file_response(request, c.body, c.options.ranges);
            response.content_length = c.options.content_length;
            for (auto& [name, value] : response.headers)
                if (name == "Content-Range" && c.total) value = value.substr(0, value.find('/') + 1) + *c.total;
            return response;
        });
        oi::test::TempDir dir;
        // For the empty file no second request is made, yet the old content must still go: the
        // result has to be an empty file, not these leftover bytes.
        oi::test::write_file(dir / "f.bin", "stale bytes of an earlier file");
        auto run = download(server.url("/f.bin"), dir.path(), direct_client());
        ASSERT_TRUE(run.result) << run.result.error().message;
        EXPECT_TRUE(oi::test::read_file(*run.result) == c.body);
        // Compares order and number as well as text. An empty entry stands for a request without a
        // Range header, as expected from the fallback to one stream.
        EXPECT_EQ(ranges_seen(server, "/f.bin"), c.ranges);
    }
}

TEST(DownloadFile, FailuresNeverLookLikeSuccess) {
    struct Case {
        std::string name;
        std::function<void(FixtureServer&)> setup;
        // Shows which failures are tried again. A 404 on the size request ends the download after
        // that one request, while a failing part gets three tries, so 1 + 3 = 4.
        std::size_t requests;
        oi::ErrorKind kind;  // the cause behind the one text
    };
    const std::string body = random_bytes(1000, 5);
    const std::vector<Case> cases = {
        {"404 on the size request",
         [](FixtureServer& s) {
             s.route("/f.bin", [](const FixtureRequest&) { return FixtureResponse{.status = 404, .body = "no"}; });
         },
         1, oi::ErrorKind::http_status},
        {"error pages for every range",
         [&](FixtureServer& s) {
             s.route("/f.bin", [&](const FixtureRequest& r) {
                 if (oi::test::is_size_request(r)) return oi::test::file_response(r, body);
                 return FixtureResponse{.status = 500, .body = "<html>oops</html>"};
             });
         },
         4, oi::ErrorKind::http_status},
        {"a part that breaks on every try",
         [&](FixtureServer& s) {
             // Each of the three tries delivers 10 bytes before it breaks. Progress does not earn
             // a part further tries, so it still fails after the third.
             s.serve_file("/f.bin", body, FileOptions{.drop_after = {{2, 10}, {3, 10}, {4, 10}}});
         },
         4, oi::ErrorKind::network},
        {"a range answered from the wrong offset",
         [&](FixtureServer& s) {
             s.route("/f.bin", [&](const FixtureRequest& r) {
                 FixtureResponse response = oi::test::file_response(r, body);
                 // The part was asked from byte 0 but the answer claims to start at 5. Writing it
                 // at the asked offset would shift the content, so such an answer counts as an
                 // HTTP failure although its status is a success.
                 if (!oi::test::is_size_request(r)) response.headers = {{"Content-Range", "bytes 5-999/1000"}};
                 return response;
             });
         },
         4, oi::ErrorKind::http_status},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        c.setup(server);
        oi::test::TempDir dir;
        auto run = download(server.url("/f.bin"), dir.path(), direct_client());
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error().message, "download error") << c.name;
        EXPECT_EQ(run.result.error().kind, c.kind) << c.name << ": " << oi::kind_name(run.result.error().kind);
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        // The file may or may not exist after a failure; if it does, the text of an error page
        // must not have been written into it.
        if (std::filesystem::exists(dir / "f.bin")) {
            EXPECT_EQ(oi::test::read_file(dir / "f.bin").find("oops"), std::string::npos) << c.name;
        }
    }
}

TEST(DownloadFile, ErrorPageThenRangeRecovers) {
    FixtureServer server;
    const std::string body = random_bytes(2000, 6);
    server.route("/f.bin", [&](const FixtureRequest& r) {
        if (r.path_number == 2) return FixtureResponse{.status = 503, .body = "busy"};
        return oi::test::file_response(r, body);
    });
    oi::test::TempDir dir;
    oi::test::LogCapture logs;
    auto run = download(server.url("/f.bin"), dir.path(), direct_client());
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(oi::test::read_file(*run.result), body);
    // The offset is still 0 after the 503: the four bytes of "busy" are not counted as content.
    // Counting them would make the next try start at byte 4.
    EXPECT_TRUE(logs.contains("part retries 1, offset 0, download error: the server answered 503 Service Unavailable"));
}

TEST(DownloadFile, AStalledPartIsRetriedAfterTheReadTimeout) {
    FixtureServer server;
    const std::string body = random_bytes(4000, 7);
    server.serve_file("/f.bin", body, FileOptions{.stall = {{2, std::chrono::milliseconds(5000)}}});
    oi::test::TempDir dir;
    auto run = download(server.url("/f.bin"), dir.path(), direct_client(std::chrono::milliseconds(200)));
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(oi::test::read_file(*run.result), body);
    // The retry repeats the full range because the stalled try had delivered nothing; with bytes
    // kept it would start further on.
    EXPECT_THAT(ranges_seen(server, "/f.bin"), ElementsAre("bytes=0-0", "bytes=0-3999", "bytes=0-3999"));
}

TEST(DownloadFile, ClosedProgressChannelEndsTheDownload) {
    FixtureServer server;
    server.serve_file("/f.bin", random_bytes(1000, 8), FileOptions{.piece_size = 100});
    oi::test::TempDir dir;
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(1);
    // Closed before the download starts, so the first attempt to report progress fails. The caller
    // gets "channel closed" and not the usual "download error", which lets it tell a listener that
    // has gone from a transfer that broke.
    receiver.close();
    auto result =
        oi::transfer::download_file("core", server.url("/f.bin"), dir.path().string(), direct_client(), {}, sender);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "channel closed");
}

}  // namespace

namespace {

TEST(DownloadFile, TheSizeRequestGetsThreeTries) {
    FixtureServer server;
    server.route("/f.bin", [](const FixtureRequest&) {
        // No stall_after here, so the head is held back along with the body and the size request
        // itself times out. Time-outs are retried up to three times, unlike a 404, which ends the
        // download at once.
        return FixtureResponse{.body = "late", .stall = std::chrono::milliseconds(5000)};
    });
    oi::test::TempDir dir;
    oi::test::LogCapture logs;
    auto run = download(server.url("/f.bin"), dir.path(), direct_client(std::chrono::milliseconds(200)));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, "download error");
    EXPECT_EQ(run.result.error().kind, oi::ErrorKind::timeout);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(logs.contains("get total size error " + server.url("/f.bin") + ", retries: 3"));
    // The target file is not created before the size request has been answered.
    EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));
}

}  // namespace

namespace {

TEST(DownloadFile, TheDigestIsKnownWhenTheLastByteLands) {
    // Parts side by side, a part that breaks and resumes, a server that ignores ranges (the file
    // is written again from byte 0), one small part: the digest is always the finished file's.
    struct Case {
        const char* name;
        std::uint64_t size;
        FileOptions options;
        oi::transfer::DigestKind kind;
        // Cases that name no plan use the small one; the piece case overrides it so that a break
        // falls inside a piece, not at the level of a whole part.
        oi::transfer::PartPlan plan = kSmallPlan;
    };
    const std::vector<Case> cases = {
        {"four parts", 120 * KiB + 3, {}, oi::transfer::DigestKind::md5_hex},
        {"a resumed part", 120 * KiB + 3, FileOptions{.drop_after = {{3, 10 * KiB}}},
         oi::transfer::DigestKind::md5_hex},
        {"ranges ignored", 90 * KiB + 5, FileOptions{.ranges = false}, oi::transfer::DigestKind::sha512_base64},
        {"one part", 20 * KiB, {}, oi::transfer::DigestKind::sha512_base64},
        {"pieces, one of them broken", 120 * KiB + 3, FileOptions{.drop_after = {{5, 3 * KiB}}},
         oi::transfer::DigestKind::md5_hex, kPiecePlan},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        const std::string body = random_bytes(c.size, 9);
        server.serve_file("/file.bin", body, c.options);
        oi::test::TempDir dir;
        auto [sender, receiver] = oi::make_channel<ProgressMessage>(oi::transfer::kChannelCapacity);
        auto http = direct_client();
        auto task = oi::spawn([&, s = std::move(sender)]() mutable {
            return oi::transfer::download_file_verified("core", server.url("/file.bin"), dir.path().string(), http, {},
                                                        std::move(s), c.kind, c.plan);
        });
        // The messages are not needed, but they must be taken off the channel so that the sender
        // can go on and the join below can return.
        while (receiver.recv()) {
        }
        auto downloaded = task.join().value();
        ASSERT_TRUE(downloaded) << c.name << ": " << downloaded.error().message;
        ASSERT_TRUE(downloaded->digest) << c.name;
        // The second argument selects the text form and has to agree with the kind: false goes
        // with md5_hex, true with sha512_base64.
        const auto expected = c.kind == oi::transfer::DigestKind::md5_hex
                                  ? oi::transfer::calc_md5(downloaded->path, false)
                                  : oi::transfer::calc_sha512(downloaded->path, true);
        EXPECT_EQ(*downloaded->digest, expected.value()) << c.name;
        // The digest above is compared with the file as written, so a wrongly assembled file with
        // a matching digest would pass there. Only this line ties it to the served body.
        EXPECT_TRUE(oi::test::read_file(downloaded->path) == body) << c.name;
    }
}

}  // namespace

namespace {

struct VerifiedRun {
    oi::Result<oi::transfer::DownloadedFile> result;
    std::vector<ProgressMessage> progress;
};

// Does what download does, but through the entry point that computes a digest. That digest is also
// what allows an interrupted file to be resumed, so the resume tests go through here.
VerifiedRun download_verified(const std::string& url, const std::filesystem::path& dir) {
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(oi::transfer::kChannelCapacity);
    auto http = direct_client();
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_file_verified("core", url, dir.string(), http, {}, std::move(s),
                                                    oi::transfer::DigestKind::md5_hex, kSmallPlan);
    });
    VerifiedRun run{oi::fail("not run"), {}};
    while (auto message = receiver.recv()) run.progress.push_back(*message);
    run.result = task.join().value();
    return run;
}

// The Range and If-Range of every ranged request for `path` from the `from`-th on.
std::set<std::pair<std::string, std::string>> ranged_requests(const FixtureServer& server, std::string_view path,
                                                              std::size_t from) {
    // A set, so repeated tries of one range on the same condition collapse into one entry. It
    // orders the ranges as text, which puts "bytes=122" before "bytes=30", so a caller that needs
    // them by offset must sort the numbers.
    std::set<std::pair<std::string, std::string>> seen;
    const auto requests = server.requests_for(path);
    for (std::size_t i = from; i < requests.size(); ++i)
        if (!requests[i].header("Range").empty() && !oi::test::is_size_request(requests[i]))
            seen.emplace(requests[i].header("Range"), requests[i].header("If-Range"));
    return seen;
}

TEST(Resume, ASecondDownloadContinuesWhatTheFirstLeftOnlyForTheSameFile) {
    const std::uint64_t size = 120 * KiB;
    const std::uint64_t part = size / 4;
    const std::string v1 = random_bytes(size, 11);
    const std::string v2 = random_bytes(size, 12);
    constexpr std::size_t kCut = 4 * KiB;
    // Every ranged request breaks after 4 KiB (request 1 asks for the size). The first part to use
    // up its three tries ends the download and cancels the others wherever they are, so how much
    // each of the others kept depends on timing; the part that failed kept 12 KiB.
    std::map<int, std::size_t> cut;
    // Requests 2 to 13 are 4 parts times 3 tries, so no ranged request of the first download can
    // run to its end. Three cuts give a part at most 12288 of its 30720 bytes, which means no part
    // can finish and the first download must fail.
    for (int request = 2; request <= 13; ++request) cut[request] = kCut;
    const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
    struct Case {
        std::string name;
        oi::test::FixtureHeaders first_headers;
        const std::string* second_body;
        oi::test::FixtureHeaders second_headers;
        bool resumes;
        // The If-Range value expected on the ranged requests. HTTP wants a strong validator there,
        // so a weak ETag gives way to the Last-Modified date, and with neither the header is
        // absent and reads as "".
        std::string second_if_range;
    };
    const std::vector<Case> cases = {
        {"same ETag", {{"ETag", "\"v1\""}}, &v1, {{"ETag", "\"v1\""}}, true, "\"v1\""},
        {"weak ETag, same date",
         {{"ETag", "W/\"v1\""}, {"Last-Modified", date}},
         &v1,
         {{"ETag", "W/\"v1\""}, {"Last-Modified", date}},
         true,
         date},
        {"no validators, same size", {}, &v1, {}, true, ""},
        // A fresh download asks for plain ranges.
        {"changed on the server", {{"ETag", "\"v1\""}}, &v2, {{"ETag", "\"v2\""}}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server;
        server.serve_file("/f.bin", v1, FileOptions{.drop_after = cut, .headers = c.first_headers});
        oi::test::TempDir dir;
        const VerifiedRun first = download_verified(server.url("/f.bin"), dir.path());
        ASSERT_FALSE(first.result);
        // The server's record keeps growing across both downloads; this index separates the
        // requests of the second from those of the first.
        const std::size_t first_requests = server.requests_for("/f.bin").size();

        server.serve_file("/f.bin", *c.second_body, FileOptions{.headers = c.second_headers});
        // Started after the first download so that only the second one's lines are searched.
        oi::test::LogCapture logs;
        const VerifiedRun second = download_verified(server.url("/f.bin"), dir.path());
        ASSERT_TRUE(second.result) << second.result.error().message;
        EXPECT_TRUE(oi::test::read_file(second.result->path) == *c.second_body);
        EXPECT_EQ(second.result->digest, oi::transfer::calc_md5(second.result->path, false).value());

        // One ranged request per part, each from where that part's kept bytes end to the part's
        // end; the bytes skipped are exactly the bytes reported as reused.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const auto& [range, if_range] : ranged_requests(server, "/f.bin", first_requests)) {
            std::uint64_t from = 0;
            std::uint64_t to = 0;
            ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &from, &to), 2) << range;
            ranges.emplace_back(from, to);
            // A resumed download asks every range on the same condition.
            EXPECT_EQ(if_range, c.resumes ? c.second_if_range : "") << range;
        }
        std::ranges::sort(ranges);
        ASSERT_EQ(ranges.size(), 4u);
        std::uint64_t skipped = 0;
        for (std::uint64_t i = 0; i < 4; ++i) {
            const auto [from, to] = ranges[i];
            EXPECT_EQ(to, (i + 1) * part - 1);
            // Asserted before the subtraction below, which is unsigned and would wrap if a range
            // began before its part.
            ASSERT_GE(from, i * part);
            skipped += from - i * part;
        }
        EXPECT_EQ(second.result->reused, skipped);
        if (c.resumes) {
            // At least the part that used up its tries had kept three cuts, 3 * 4096 = 12288
            // bytes. If that was the second part, its new range starts at 30720 + 12288 = 43008.
            EXPECT_GE(skipped, 3 * kCut);
        } else {
            EXPECT_EQ(skipped, 0u);
        }
        // Reused bytes are progress from the first message on.
        ASSERT_FALSE(second.progress.empty());
        if (skipped > 0) {
            EXPECT_EQ(second.progress.front().second, skipped);
        }
        EXPECT_EQ(second.progress.back().second, size);
        // Tests both directions: the line must appear with the exact byte count when something was
        // reused, and must not appear when everything was fetched again.
        EXPECT_EQ(logs.contains("core resumes an earlier download: " + std::to_string(skipped) + " of " +
                                std::to_string(size) + " bytes reused"),
                  skipped > 0)
            << logs.text();
    }
}

TEST(Resume, NothingIsRecordedOrResumedWithoutADigestOrRanges) {
    // Without a digest nothing could tell a bad resume, and one stream from byte 0 has no ranges
    // to continue: both fetch everything again.
    const std::string body = random_bytes(90 * KiB, 13);
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "no digest" : "ranges ignored");
        FixtureServer server;
        server.serve_file("/f.bin", body, FileOptions{.ranges = ranges, .headers = {{"ETag", "\"v1\""}}});
        oi::test::TempDir dir;
        // Both rounds share the directory, so the second one starts with the first one's finished
        // file in place and would show any wish to continue from it.
        for (int round = 0; round < 2; ++round) {
            if (ranges) {
                auto run = download(server.url("/f.bin"), dir.path(), direct_client());
                ASSERT_TRUE(run.result);
            } else {
                auto run = download_verified(server.url("/f.bin"), dir.path());
                ASSERT_TRUE(run.result);
                EXPECT_EQ(run.result->reused, 0u);
            }
            // Checked after each round: no record may be left beside the file for a later download
            // to pick up.
            EXPECT_FALSE(std::filesystem::exists(oi::transfer::record_path(dir / "f.bin")));
        }
        // Each round asks for the size and then the bytes, from scratch.
        if (ranges) {
            // 90 KiB makes three parts of 30 KiB, so a round is one size request and three ranges,
            // and two rounds are 2 * 4 = 8.
            EXPECT_EQ(server.requests_for("/f.bin").size(), 8u);
        }
    }
}

}  // namespace
