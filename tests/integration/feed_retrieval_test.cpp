#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task.h"
#include "feed/retrieval.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::ScopedEnv;
using ::testing::ElementsAre;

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

oi::net::HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    oi::net::ClientSettings settings;
    settings.connect_timeout = settings.read_timeout = timeout;
    // Straight to the loopback servers, whatever proxy the environment names.
    settings.http_proxy = settings.https_proxy = "";
    return oi::net::HttpClient::create(settings).value();
}

std::string refused(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(oi::test::refused_port()) + std::string(path);
}

TEST(FeedLocation, EnvironmentAndArgument) {
    struct Case {
        const char* env;
        std::vector<std::string> args;
        std::optional<std::string> expected;
        bool env_logged;
    };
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
        ScopedEnv env("FEED_URL", c.env);
        oi::test::LogCapture logs;
        EXPECT_EQ(oi::feed::get_feed_url_from_env(c.args), c.expected) << (c.env ? c.env : "(none)");
        EXPECT_EQ(logs.contains("get feed url from env: "), c.env_logged);
    }
}

TEST(FeedResponse, ADrippingOrEndlessFeedIsNoResponse) {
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
        EXPECT_FALSE(oi::feed::get_url_response(client(), server.url("/latest-mac.yml"), limits)) << c.name;
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
        EXPECT_TRUE(logs.contains("2 / 2, get " + server.url("/latest-mac.yml") + " error the feed is larger than"))
            << c.name;
    }
    FixtureServer server;
    server.route("/latest-mac.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    EXPECT_TRUE(oi::feed::get_url_response(client(), server.url("/latest-mac.yml"), limits));
}

TEST(ParseYml, BackupAnswersButTheFeedLocationNamesAndResolves) {
    FixtureServer backup;
    backup.route("/alt/latest-mac.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    const std::string url = refused("/feeds/mac/latest-mac.yml");
    oi::test::LogCapture logs;
    auto config = oi::feed::parse_yml(client(), url, backup.url("/alt/latest-mac.yml"));
    ASSERT_TRUE(config) << config.error().message;
    const std::string dir = url.substr(0, url.rfind('/') + 1);
    EXPECT_EQ(config->componments.at(0).url, dir + "parts/core.7z");
    EXPECT_EQ(config->componments.at(1).url, dir + "app-4.0.1.zip");
    EXPECT_EQ(oi::feed::get_config_from_map(url), config.value());
    EXPECT_FALSE(oi::feed::get_config_from_map(backup.url("/alt/latest-mac.yml")));
    const auto lines = logs.messages("online_installer::parser");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "start get feed info from " + url);
    EXPECT_THAT(lines[1], ::testing::StartsWith("1 / 2, get " + url + " error "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("2 / 2, get " + url + " error "));
    EXPECT_EQ(lines[3], "try to use " + backup.url("/alt/latest-mac.yml"));
    EXPECT_EQ(lines[4], "parse " + url + " finish, verison 4.0.1, component count 2");
}

TEST(ParseYml, NoResponseAtAllIsTwoTriesThenFailure) {
    FixtureServer server;
    server.route("/latest-mac.yml", [](const FixtureRequest&) {
        return FixtureResponse{.body = kFeed, .stall = std::chrono::milliseconds(5000)};
    });
    auto config = oi::feed::parse_yml(client(std::chrono::milliseconds(200)), server.url("/latest-mac.yml"), "");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "get yml info failure");
    EXPECT_EQ(config.error().kind, oi::ErrorKind::feed);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(oi::feed::get_config_from_map(server.url("/latest-mac.yml")));
}

TEST(ParseYml, BodiesAreDecodedByBomOrCharset) {
    const std::string latin1 = "version: caf\xe9\nfiles: [{url: a.zip, sha512: s, size: 1}]\ncomponments: []\n";
    std::string utf16le = "\xff\xfe";
    for (char c : std::string("version: caf\xc3\xa9\nfiles: [{url: a.zip, sha512: s, size: 1}]\ncomponments: []\n")) {
        if (static_cast<unsigned char>(c) == 0xc3) continue;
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
        auto config = oi::feed::parse_yml(client(), server.url("/f.yml"), "");
        ASSERT_TRUE(config) << c.name << ": " << config.error().message;
        EXPECT_EQ(config->version, "caf\xc3\xa9") << c.name;
    }
}

TEST(ParseYml, ErrorPagesAreReadAsYamlAndRejected) {
    FixtureServer server;
    server.route("/f.yml", [](const FixtureRequest&) {
        return FixtureResponse{.status = 404, .body = "<html>Not Found</html>"};
    });
    auto config = oi::feed::parse_yml(client(), server.url("/f.yml"), "");
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message, "get yml info failure");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(AlternateComponent, LooksUpByRoleThroughTheCache) {
    FixtureServer server;
    server.route("/alt.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    const auto http = client();
    oi::test::LogCapture logs;
    auto missing = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not found");
    auto core = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "core");
    ASSERT_TRUE(core);
    EXPECT_EQ(core->md5, "00112233445566778899aabbccddeeff");
    auto installer = oi::feed::get_alternate_component(http, server.url("/alt.yml"), "installer");
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->md5, "c2hh");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(logs.contains("found alternate component core, md5 00112233445566778899aabbccddeeff"));

    auto unreachable = oi::feed::get_alternate_component(http, refused("/alt.yml"), "core");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "get yml info failure");
}

TEST(AlternateComponent, ConcurrentLookupsShareTheCache) {
    FixtureServer server;
    server.route("/shared.yml", [](const FixtureRequest&) { return FixtureResponse{.body = kFeed}; });
    const auto http = client();
    std::vector<oi::Task<bool>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(oi::Task<bool>::spawn(
            [&] { return oi::feed::get_alternate_component(http, server.url("/shared.yml"), "core").has_value(); }));
    for (auto& task : tasks) EXPECT_TRUE(task.join().value());
    EXPECT_GE(server.requests().size(), 1u);
    EXPECT_LE(server.requests().size(), 4u);
}

}  // namespace
