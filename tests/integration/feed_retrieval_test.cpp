/*
 * Checks how the release feed is located, fetched, decoded, cached and refused, using local
 * servers in place of the feed hosts. A fetch makes two attempts at the feed location, then turns
 * to the backup if one is given, and stores the parsed result under the location that was asked
 * for. Log lines and request counts show which path was taken, while the component URLs show which
 * folder the relative locations were resolved against. The alternate feed lookups go through the
 * same fetch and cache, and the last test follows a failure up through the whole install run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <map>

#include <fstream>
#include <functional>

#include "app/install_run.h"
#include "core/task.h"
#include "feed/retrieval.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using oi::test::direct_client;

using oi::test::FixtureHandler;
using oi::test::FixtureProxy;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::ScopedEnv;
using ::testing::ElementsAre;

// Parsed, this gives two components: the core entry first, then one made from the files entry,
// with the role "installer" and its sha512 text in the md5 field. The leading slash of
// "/parts/core.7z" does not mean the server's root; the path is taken relative to the feed's
// folder.
const std::string kFeed = R"(version: 4.0.1
files:
  - url: app-4.0.1.zip
    sha512: c2hh
    size: 10
componments:
  - role: core
    version: 1.0
    url: /parts/core.7z
    md5: 00112233445566778899aabbccddeeff
    size: 5
)";

// Gives a URL whose connection is refused. The port is asked for anew on each call, so a test that
// needs the same URL twice must keep the returned string.
std::string refused(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(oi::test::refused_port()) + std::string(path);
}

TEST(FeedLocation, EnvironmentAndArgument) {
    struct Case {
        // Null leaves the variable unset, while "" sets it to an empty value; the two are separate
        // cases with the same outcome.
        const char* env;
        std::vector<std::string> args;
        std::optional<std::string> expected;
        // The environment's value is logged when it is usable, even if an argument then overrides
        // it.
        bool env_logged;
    };
    // The argument wins over the environment, the first --feed-url wins over later ones, and a
    // flag without a value or with an empty one falls back to the environment. A value ending in a
    // slash is a folder and gets latest-mac.yml appended. The bytes FF FE cannot occur in UTF-8,
    // so that variable is treated as unset.
    const std::vector<Case> cases = {
        {nullptr, {"/bin/installer"}, std::nullopt, false},
        {"http://h/feeds/", {"/bin/installer"}, "http://h/feeds/latest-mac.yml", true},
        {"http://h/env.yml", {"/bin/installer", "--feed-url", "http://h/arg/"}, "http://h/arg/latest-mac.yml", true},
        {nullptr, {"/bin/installer", "--feed-url", "a", "--feed-url", "b"}, "a", false},
        {nullptr, {"/bin/installer", "--feed-url"}, std::nullopt, false},
        {"http://h/env.yml", {"/bin/installer", "--feed-url"}, "http://h/env.yml", true},
        {"\xff\xfe", {"/bin/installer"}, std::nullopt, false},
        {nullptr, {"--feed-url", "x/"}, "x/latest-mac.yml", false},
        // Empty values name no location.
        {"", {"/bin/installer"}, std::nullopt, false},
        {nullptr, {"/bin/installer", "--feed-url", ""}, std::nullopt, false},
        {"http://h/env.yml", {"/bin/installer", "--feed-url", ""}, "http://h/env.yml", true},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string, std::less<>> variables;
        if (c.env != nullptr) variables.emplace("FEED_URL", c.env);
        oi::test::LogCapture logs;
        // The variables come from the map and not from the process, so a FEED_URL set on the
        // machine running the tests has no effect.
        EXPECT_EQ(oi::feed::get_feed_url_from_env(c.args, oi::environment_from(variables)), c.expected)
            << (c.env ? c.env : "(none)");
        EXPECT_EQ(logs.contains("get feed url from env: "), c.env_logged);
    }
}

TEST(FeedResponse, ADrippingOrEndlessFeedIsNoResponse) {
    // Tight limits keep the test short. At one byte every 20 ms the 200-byte body needs about 4 s,
    // and as data keeps arriving a time-out on silence would not end it; the 300 ms deadline does.
    // The second body is over the 1024 bytes instead.
    const oi::feed::FeedLimits limits{.max_bytes = 1024, .deadline = std::chrono::milliseconds(300)};
    struct Case {
        std::string name;
        FixtureResponse response;
    };
    const std::vector<Case> cases = {
        {"a byte every 20 ms", FixtureResponse{.body = std::string(200, 'v'),
                                               .content_length = false,
                                               .piece_size = 1,
                                               .piece_delay = std::chrono::milliseconds(20)}},
        {"more than the size limit", FixtureResponse{.body = std::string(4096, 'v'), .content_length = false}},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        server.route("/latest-mac.yml", [&](const FixtureRequest&) { return c.response; });
        oi::test::LogCapture logs;
        EXPECT_FALSE(oi::feed::get_url_response(direct_client(), server.url("/latest-mac.yml"), limits)) << c.name;
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
        EXPECT_TRUE(logs.contains("2 / 2, get " + server.url("/latest-mac.yml") + " error the feed is larger than"))
            << c.name;
    }
    FixtureServer server;
    server.route("/latest-mac.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    // The same limits accept an ordinary feed, so the refusals above come from the responses and
    // not from limits that are too small for any feed.
    EXPECT_TRUE(oi::feed::get_url_response(direct_client(), server.url("/latest-mac.yml"), limits));
}

TEST(ParseYml, BackupAnswersButTheFeedLocationNamesAndResolves) {
    FixtureServer backup;
    backup.route("/alt/latest-mac.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    // Kept in a variable because the cache lookup, the log lines and the folder below must all use
    // the very same port.
    const std::string url = refused("/feeds/mac/latest-mac.yml");
    oi::test::LogCapture logs;
    auto config = oi::feed::parse_yml(direct_client(), url, backup.url("/alt/latest-mac.yml"));
    ASSERT_TRUE(config) << config.error().message;
    // Everything up to and including the last slash, here ending in "/feeds/mac/". The components
    // must resolve against this folder although the backup under "/alt/" supplied the text.
    const std::string dir = url.substr(0, url.rfind('/') + 1);
    EXPECT_EQ(config->componments.at(0).url, dir + "parts/core.7z");
    EXPECT_EQ(config->componments.at(1).url, dir + "app-4.0.1.zip");
    EXPECT_EQ(oi::feed::get_config_from_map(url), config.value());
    // The backup only lends its content: the result is stored under the main location and no entry
    // exists for the backup.
    EXPECT_FALSE(oi::feed::get_config_from_map(backup.url("/alt/latest-mac.yml")));
    const auto lines = logs.messages("online_installer::parser");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "start get feed info from " + url);
    EXPECT_THAT(lines[1], ::testing::StartsWith("1 / 2, get " + url + " error "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("2 / 2, get " + url + " error "));
    EXPECT_EQ(lines[3], "try to use " + backup.url("/alt/latest-mac.yml"));
    EXPECT_EQ(lines[4], "parse " + url + " finish, verison 4.0.1, component count 2");
}

TEST(ParseYml, AnUnsignedFeedPastItsExpiryIsAFailedLocation) {
    // Unsigned, the date protects nothing, but a maker who wrote one still means it: a stale copy
    // is passed over for the next location.
    struct Case {
        const char* name;
        std::string expires;
        bool backup_taken;
        std::string refusal;  // logged for the main location when the backup is taken
    };
    const Case cases[] = {
        {"expired", "2001-01-01", true, "is refused: the feed expired on 2001-01-01"},
        {"not a date", "soon", true, "is refused: the feed's expiry \"soon\" is not a date"},
        {"in the future", "2999-01-01T00:00:00Z", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server;
        const std::string main = "expires: '" + c.expires + "'\n" + kFeed;
        std::string fresh = kFeed;
        // Replaces the first match only, which is the version line; the file name app-4.0.1.zip
        // stays. The differing version number then tells which location supplied the config.
        fresh.replace(fresh.find("4.0.1"), 5, "4.0.2");
        server.route("/main.yml", [main](const FixtureRequest&) { return FixtureResponse{.body = main}; });
        server.route("/backup.yml", [fresh](const FixtureRequest&) { return FixtureResponse{.body = fresh}; });
        oi::test::LogCapture logs;
        auto config = oi::feed::parse_yml(direct_client(), server.url("/main.yml"), server.url("/backup.yml"));
        ASSERT_TRUE(config) << config.error().message;
        // A feed whose date cannot be read is passed over just like an expired one, while a date
        // in the future leaves the main location in use.
        EXPECT_EQ(config->version, c.backup_taken ? "4.0.2" : "4.0.1");
        if (c.backup_taken) {
            EXPECT_TRUE(logs.contains("the feed at " + server.url("/main.yml") + " " + c.refusal));
        }
    }
}

TEST(ParseYml, NoResponseAtAllIsTwoTriesThenFailure) {
    FixtureServer server;
    server.route("/latest-mac.yml", [](const FixtureRequest&) {
        return FixtureResponse{.body = kFeed, .stall = std::chrono::milliseconds(5000)};
    });
    // The empty last argument means there is no backup, so the two tries at the feed location are
    // the only requests.
    auto config = oi::feed::parse_yml(direct_client(std::chrono::milliseconds(200)), server.url("/latest-mac.yml"), "");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "get yml info failure");
    EXPECT_EQ(config.error().kind, oi::ErrorKind::feed);
    EXPECT_EQ(server.requests().size(), 2u);
    // A failure leaves nothing in the cache, so a later call asks the server again.
    EXPECT_FALSE(oi::feed::get_config_from_map(server.url("/latest-mac.yml")));
}

TEST(ParseYml, BodiesAreDecodedByBomOrCharset) {
    const std::string latin1 = "version: caf\xe9\nfiles: [{url: a.zip, sha512: s, size: 1}]\ncomponments: []\n";
    std::string utf16le = "\xff\xfe";
    for (char c : std::string("version: caf\xc3\xa9\nfiles: [{url: a.zip, sha512: s, size: 1}]\ncomponments: []\n")) {
        // In UTF-8 the accented letter is the two bytes C3 A9, in UTF-16 the single unit 00E9. The
        // loop drops C3 and turns A9 into E9 00, low byte first; the other characters are ASCII
        // and just gain a zero byte. The casts matter where char is signed, since C3 would then
        // compare as a negative number.
        if (static_cast<unsigned char>(c) == 0xc3) continue;
        // The length 2 is passed explicitly because the zero byte would otherwise end the literal
        // after E9.
        utf16le += static_cast<unsigned char>(c) == 0xa9 ? std::string("\xe9\x00", 2) : std::string{c, '\0'};
    }
    struct Case {
        std::string name;
        std::string body;
        std::string content_type;
    };
    for (const auto& c :
         {Case{"charset", latin1, "text/yaml; charset=ISO-8859-1"},
          Case{"bom beats charset", utf16le, "text/yaml; charset=windows-1251"},
          Case{"utf-8 bom",
               "\xef\xbb\xbfversion: caf\xc3\xa9\nfiles: [{url: a.zip, sha512: s, size: 1}]\ncomponments: []\n", ""}}) {
        FixtureServer server;
        server.route("/f.yml", [&](const FixtureRequest&) {
            FixtureResponse response{.body = c.body};
            if (!c.content_type.empty()) response.headers = {{"Content-Type", c.content_type}};
            return response;
        });
        auto config = oi::feed::parse_yml(direct_client(), server.url("/f.yml"), "");
        ASSERT_TRUE(config) << c.name << ": " << config.error().message;
        // Three different encodings must end as the same UTF-8 text. In the second case the byte
        // order mark and the declared charset disagree, and the mark decides.
        EXPECT_EQ(config->version, "caf\xc3\xa9") << c.name;
    }
}

TEST(ParseYml, AnErrorStatusIsAFailedAttemptAndTheBackupAnswers) {
    struct Case {
        std::string name;
        FixtureHandler origin;  // serves /feed/latest-mac.yml
        bool through_proxy;     // reach the origin through a proxy that wants credentials
        std::string error;      // what both attempts at the feed location log
    };
    const std::vector<Case> cases = {
        {"404", [](const FixtureRequest&) { return FixtureResponse{.status = 404, .body = "<html>Not Found</html>"}; },
         false, "the server answered 404 Not Found"},
        {"500 with a phrase of its own",
         [](const FixtureRequest&) {
             // A body that reads as a feed is still no feed.
             std::string body = kFeed;
             // Swaps only the first line, so the rest still parses as a feed. Were the 500's body
             // accepted, the version would read 9.9.9 and the check for 4.0.1 would fail.
             body.replace(0, body.find('\n'), "version: 9.9.9");
             return FixtureResponse{.status = 500, .reason = "Backend Fell Over", .body = body};
         },
         false, "the server answered 500 Backend Fell Over"},
        // Its body would hold each attempt until the read time-out: an error's body is not read.
        {"404 whose body never comes",
         [](const FixtureRequest&) {
             // The head arrives at once and the body would take five minutes. The error must be
             // reported from the status alone, otherwise the log would show a time-out in place of
             // the 404.
             return FixtureResponse{
                 .status = 404, .body = std::string(64, 'x'), .stall = std::chrono::minutes(5), .stall_after = 0};
         },
         false, "the server answered 404 Not Found"},
        {"a redirect to a 503",
         [](const FixtureRequest&) {
             // The status that counts is the one at the end of the redirect, so the log names the
             // 503 from /gone and not the 302.
             return FixtureResponse{.status = 302, .headers = {{"Location", "/gone"}}};
         },
         false, "the server answered 503 Service Unavailable"},
        {"a proxy that wants credentials", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; }, true,
         // The proxy's own refusal, told apart from the server's answers.
         "the proxy {} answered 407 Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        FixtureServer origin;
        origin.route("/feed/latest-mac.yml", c.origin);
        origin.route("/gone", [](const FixtureRequest&) { return FixtureResponse{.status = 503}; });
        FixtureServer backup(oi::test::FixtureScheme::https);
        backup.route("/alt/latest-mac.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
        FixtureProxy proxy;
        // The client settings below supply no credentials of their own, so the proxy answers 407
        // and the origin is not contacted.
        proxy.require_authorization("Basic dXNlcjpwYXNz");
        oi::net::ClientSettings settings;
        settings.ca_file = backup.ca_file();
        // As HTTP_PROXY sets it: http locations go through the proxy, the https backup does not.
        settings.http_proxy = c.through_proxy ? proxy.url() : "";
        settings.https_proxy = "";
        const auto http = oi::net::HttpClient::create(settings).value();
        const std::string url = origin.url("/feed/latest-mac.yml");
        const std::string backup_url = backup.url("/alt/latest-mac.yml");

        std::string error = c.error;
        // The proxy's address is known only once it is running, so the expected text carries a
        // placeholder that is filled in here. Cases without one are left as they are.
        if (const auto slot = error.find("{}"); slot != std::string::npos) error.replace(slot, 2, proxy.url());

        oi::test::LogCapture logs;
        auto config = oi::feed::parse_yml(http, url, backup_url);
        ASSERT_TRUE(config) << c.name << ": " << config.error().message;
        EXPECT_EQ(config->version, "4.0.1") << c.name;
        EXPECT_EQ(oi::feed::get_config_from_map(url), config.value()) << c.name;
        // Both attempts start again from the feed location. Through the proxy they show up in its
        // record instead, so the two counts are mirror images: 2 and 0, or 0 and 2.
        EXPECT_EQ(origin.requests_for("/feed/latest-mac.yml").size(), c.through_proxy ? 0u : 2u) << c.name;
        EXPECT_EQ(proxy.requests().size(), c.through_proxy ? 2u : 0u) << c.name;
        EXPECT_EQ(backup.requests().size(), 1u) << c.name;
        EXPECT_THAT(logs.messages("online_installer::parser"),
                    ElementsAre("start get feed info from " + url, "1 / 2, get " + url + " error " + error,
                                "2 / 2, get " + url + " error " + error, "try to use " + backup_url,
                                "parse " + url + " finish, verison 4.0.1, component count 2"))
            << c.name;
    }
}

TEST(ParseYml, AnErrorStatusWithoutBackupIsTwoRequestsThenFailure) {
    FixtureServer server;
    server.route("/f.yml", [](const FixtureRequest&) {
        return FixtureResponse{.status = 404, .body = "<html>Not Found</html>"};
    });
    const std::string url = server.url("/f.yml");
    oi::test::LogCapture logs;
    std::optional<oi::feed::FetchFailure> failure;
    // The optional last argument receives the cause of the last failed attempt, which the returned
    // error hides behind its fixed text.
    auto config = oi::feed::parse_yml(direct_client(), url, "", &failure);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "get yml info failure");
    EXPECT_EQ(config.error().kind, oi::ErrorKind::feed);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(oi::feed::get_config_from_map(url));
    EXPECT_THAT(
        logs.messages("online_installer::parser"),
        ElementsAre("start get feed info from " + url, "1 / 2, get " + url + " error the server answered 404 Not Found",
                    "2 / 2, get " + url + " error the server answered 404 Not Found"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->url, url);
    EXPECT_EQ(failure->error.message, "the server answered 404 Not Found");
    EXPECT_EQ(failure->error.kind, oi::ErrorKind::http_status);

    // The alternate feed is read the same way.
    auto alternate = oi::feed::get_alternate_component(direct_client(), url, "core", "4.0.1");
    ASSERT_FALSE(alternate);
    EXPECT_EQ(alternate.error().message, "get yml info failure");
    // Two more requests on top of the first two. The failed fetch was not remembered, so the
    // lookup went back to the server and made its own pair of attempts.
    EXPECT_EQ(server.requests().size(), 4u);
}

// zlib's deflate with `window_bits`: 31 makes a gzip member, 15 a zlib stream (HTTP's "deflate").
// `copies` repeats `data` without holding the whole input.
std::string compress(std::string_view data, int window_bits, std::size_t copies = 1) {
    z_stream stream{};
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    char buffer[64 * 1024];
    // Needs at least one copy: only the last one is compressed with Z_FINISH, and with none the
    // stream would never be ended and the result would be empty.
    for (std::size_t copy = 0; copy < copies; ++copy) {
        const bool last = copy + 1 == copies;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            // The buffer is filled again from its start in each pass, so the bytes produced are
            // its size minus what zlib left unused. A completely full buffer means more output may
            // be waiting, which is why the loop then runs once more. The last copy also continues
            // until zlib reports the end of the stream, since the trailer may take a further pass.
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (last && result != Z_STREAM_END));
    }
    deflateEnd(&stream);
    return out;
}

TEST(ParseYml, FeedsArriveCompressedOrRedirectedAndTheOriginIsAsked) {
    struct Case {
        std::string name;
        std::string path;  // asked for
        std::function<void(FixtureServer&)> serve;
        std::string folder = "/";  // where the feed's relative locations lead
    };
    const std::vector<Case> cases = {
        {"gzip, whatever was asked for", "/f.yml",
         [](FixtureServer& server) {
             server.route("/f.yml", [](const FixtureRequest&) {
                 return FixtureResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = compress(kFeed, 31)};
             });
         }},
        {"deflate", "/f.yml",
         [](FixtureServer& server) {
             server.route("/f.yml", [](const FixtureRequest&) {
                 return FixtureResponse{.headers = {{"Content-Encoding", "deflate"}}, .body = compress(kFeed, 15)};
             });
         }},
        // A "latest" location that leads to the release's own folder: the feed's relative
        // locations are in that folder.
        {"three redirects", "/latest/0",
         [](FixtureServer& server) {
             server.redirect_chain("/latest", 3, "/releases/4.0.1/f.yml");
             server.route("/releases/4.0.1/f.yml",
                          [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
         },
         "/releases/4.0.1/"},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        c.serve(server);
        const std::string url = server.url(c.path);
        auto config = oi::feed::parse_yml(direct_client(), url, "");
        ASSERT_TRUE(config) << c.name << ": " << config.error().message;
        EXPECT_EQ(config->version, "4.0.1") << c.name;
        // After a redirect the folder is that of the final location, "/releases/4.0.1/" for a
        // request that began at /latest/0. This differs from a backup, whose own folder is
        // ignored.
        EXPECT_EQ(config->componments.at(0).url, server.url(c.folder + "parts/core.7z")) << c.name;
        EXPECT_EQ(config->componments.at(1).url, server.url(c.folder + "app-4.0.1.zip")) << c.name;
        // The cache stays keyed by the location asked for.
        EXPECT_EQ(oi::feed::get_config_from_map(url), config.value()) << c.name;
        ASSERT_FALSE(server.requests().empty()) << c.name;
        // The headers are checked on the requests of a redirect chain as well, so a hop cannot
        // drop them.
        for (const FixtureRequest& request : server.requests()) {
            EXPECT_THAT(request.header("Accept-Encoding"), ::testing::HasSubstr("gzip")) << c.name;
            EXPECT_THAT(request.header("Accept-Encoding"), ::testing::HasSubstr("deflate")) << c.name;
            EXPECT_EQ(request.header("Cache-Control"), "no-cache") << c.name;
            EXPECT_EQ(request.header("Pragma"), "no-cache") << c.name;
        }
    }
}

// The process's peak resident size in KiB since the last reset_peak_rss(), from /proc.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    // The line reads "VmHWM:", padding, a number and a unit. substr(6) removes the label, and stol
    // skips the padding and stops at the unit. Without such a line the function returns 0.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}
long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}
// Writing 5 to clear_refs makes Linux set the recorded peak back to the current resident size. The
// flush forces the write to happen before the stream's state is examined, so a refused write is
// returned as false.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

TEST(ParseYml, AGzipBombStopsAtTheFeedByteLimit) {
    // 64 MiB of one byte: about 64 KiB on the wire, eight times the feed's bound once inflated.
    const std::string bomb = compress(std::string(1 << 20, 'v'), 31, 64);
    // The compressed body is far below the feed's size limit, so a refusal can only come from
    // counting the inflated bytes.
    ASSERT_LT(bomb.size(), 128u * 1024);
    FixtureServer server;
    server.route("/f.yml", [&](const FixtureRequest&) {
        return FixtureResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb};
    });
    const std::string url = server.url("/f.yml");
    const auto http = direct_client();
    const bool peak_reset = reset_peak_rss();
    // If the peak could be reset, growth is measured from the present size; otherwise from the old
    // peak, and then only memory beyond that peak shows. The measurement starts after the body has
    // been compressed and the client created, so their cost is not charged to the fetch.
    const long before = peak_reset ? current_rss_kib() : peak_rss_kib();
    oi::test::LogCapture logs;
    auto config = oi::feed::parse_yml(http, url, "");
    const long grown = peak_rss_kib() - before;
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "get yml info failure");
    EXPECT_EQ(server.requests().size(), 2u);
    // parse_yml is called without limits, so the default bound is read from the type and the
    // expected text follows it if it changes.
    const std::string limit = std::to_string(oi::feed::FeedLimits{}.max_bytes);
    const auto lines = logs.messages("online_installer::parser");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("1 / 2, get " + url + " error the feed is larger than " + limit));
    // Both attempts meet the limit. An oversized feed is treated like any other failed try, and
    // with no backup the fetch then fails.
    EXPECT_THAT(lines[2], ::testing::StartsWith("2 / 2, get " + url + " error the feed is larger than " + limit));
#if !defined(__SANITIZE_THREAD__)
    // The body stops growing at the bound (8 MiB, with its string's spare capacity well inside
    // this); the whole inflated body would be 64 MiB. AddressSanitizer keeps freed blocks in
    // quarantine, so every capacity the body grew through in both attempts still counts: there
    // the bound is what stays clear of the whole body alone.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown, 56 * 1024) << "KiB";
#else
    EXPECT_LT(grown, 40 * 1024) << "KiB";
#endif
#else
    (void)grown;  // ThreadSanitizer's shadow memory multiplies every byte touched.
#endif
}

TEST(AlternateComponent, LooksUpByRoleThroughTheCache) {
    FixtureServer server;
    server.route("/alt.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    const auto http = direct_client();
    oi::test::LogCapture logs;
    // This first lookup fetches the feed and fills the cache although the role is not in it; a
    // role that is not found is an answer about the feed, not a failed fetch.
    auto missing = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "absent", "4.0.1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not found");
    auto core = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "core", "4.0.1");
    ASSERT_TRUE(core);
    EXPECT_EQ(core->md5, "00112233445566778899aabbccddeeff");
    auto installer = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "installer", "4.0.1");
    ASSERT_TRUE(installer);
    // The installer comes from the files list, so its checksum field carries the sha512 text and
    // not an MD5 value.
    EXPECT_EQ(installer->md5, "c2hh");
    // Three lookups, one request: the second and third were answered from the cache.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(logs.contains("found alternate component core, md5 00112233445566778899aabbccddeeff"));
    // Another release's feed vouches for none of this one's archives, cached or not.
    auto other_release = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "core", "4.0.2");
    ASSERT_FALSE(other_release);
    EXPECT_THAT(other_release.error().message, testing::HasSubstr("is version 4.0.1, not the release 4.0.2"));

    auto unreachable = oi::feed::get_alternate_component(http, refused("/alt.yml"), "core", "4.0.1");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "get yml info failure");
}

TEST(AlternateComponent, ConcurrentLookupsShareTheCache) {
    FixtureServer server;
    server.route("/shared.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    const auto http = direct_client();
    std::vector<oi::Task<bool>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(oi::Task<bool>::spawn([&] {
            // The tasks use the client and server by reference, so they must be joined before the
            // test's locals go away, which the loop below does.
            return oi::feed::get_alternate_component(http, server.url("/shared.yml"), "core", "4.0.1").has_value();
        }));
    for (auto& task : tasks) EXPECT_TRUE(task.join().value());
    EXPECT_GE(server.requests().size(), 1u);
    // Lookups that start before the first result is stored may each fetch the feed, so anything
    // from one request to four is correct. What must hold is that the lookups all succeed.
    EXPECT_LE(server.requests().size(), 4u);
}

}  // namespace

namespace {

TEST(InstallRun, AFeedFailureKeepsItsFixedTextAndLogsTheLastCause) {
    oi::test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    // Both spellings of the proxy variable are cleared so that a proxy configured on the machine
    // cannot answer in place of the fixture server, and FEED_URL so that it cannot replace the
    // location in info.
    ScopedEnv proxy_env("HTTP_PROXY", nullptr);
    ScopedEnv proxy_env_lower("http_proxy", nullptr);
    ScopedEnv feed_env("FEED_URL", nullptr);
    FixtureServer server;  // no routes: the feed and the alternate feed answer 404
    // Has to be set before plan_from_environment runs below, because the plan's config_url, from
    // which the alternate feed's address is built, is read from the environment.
    ScopedEnv config_env("INSTALLER_CONFIG_URL", server.url("").c_str());
    const oi::app::AppInfo info{.business = "b",
                                .product = "p",
                                .name = "Demo",
                                .appId = "com.demo",
                                .brand = "r",
                                .feedUrl = server.url("/feed/latest-mac.yml")};
    oi::test::RecordingHost host;
    oi::test::LogCapture logs;
    auto status = oi::app::run_install(info, oi::test::plan_from_environment(), host);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "get yml info failure");
    // Two attempts at the feed and two at the alternate feed, which is why the last cause logged
    // names the alternate location.
    EXPECT_EQ(server.requests().size(), 4u);
    const auto lines = logs.messages("online_installer");
    ASSERT_GE(lines.size(), 2u);
    // The last two lines are addressed from the end, so earlier log output can grow without
    // affecting the test. The fixed text comes first and the actual cause after it.
    EXPECT_EQ(lines[lines.size() - 2], "Failed to parse yml: get yml info failure");
    EXPECT_EQ(lines.back(), "last feed attempt: get " +
                                oi::app::alternate_feed_url(info, oi::test::plan_from_environment().config_url) +
                                " error the server answered 404 Not Found");
}

}  // namespace
