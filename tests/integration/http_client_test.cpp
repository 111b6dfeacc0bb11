#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using oi::net::HttpClient;
using oi::test::FixtureProxy;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::ScopedEnv;
using ::testing::HasSubstr;

// Clears every proxy variable for the test and sets the ones given.
struct ProxyEnv {
    explicit ProxyEnv(const char* http_upper = nullptr, const char* http_lower = nullptr,
                      const char* https_upper = nullptr, const char* https_lower = nullptr)
        : a("HTTP_PROXY", http_upper),
          b("http_proxy", http_lower),
          c("HTTPS_PROXY", https_upper),
          d("https_proxy", https_lower),
          e("ALL_PROXY", nullptr),
          f("all_proxy", nullptr),
          g("NO_PROXY", nullptr),
          h("no_proxy", nullptr) {}
    ScopedEnv a, b, c, d, e, f, g, h;
};

HttpClient short_client(std::chrono::milliseconds timeout) {
    oi::net::ClientSettings settings;
    settings.connect_timeout = settings.read_timeout = timeout;
    settings.user_agent = oi::net::kUserAgent;
    return HttpClient::create(settings).value();
}

TEST(HttpClient, SendsTheFixedUserAgentAndAcceptsAnything) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/x", [](const FixtureRequest&) { return FixtureResponse{.body = "hello"}; });
    auto client = oi::net::create_http_client(oi::test::proxies_from_environment());
    ASSERT_TRUE(client);
    auto response = client->get(server.url("/x"), {{"X-Extra", "1"}});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "hello");
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("User-Agent"), oi::net::kUserAgent);
    EXPECT_EQ(std::string(oi::net::kUserAgent).size(), 102u);
    EXPECT_EQ(seen.header("Accept"), "*/*");
    EXPECT_EQ(seen.header("X-Extra"), "1");
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/final", [](const FixtureRequest&) { return FixtureResponse{.body = "end"}; });
    server.redirect_chain("/ten", 10, "/final");
    server.redirect_chain("/eleven", 11, "/final");
    auto client = oi::net::create_http_client(oi::test::proxies_from_environment()).value();
    auto ten = client.get(server.url("/ten/0"));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "end");
    auto eleven = client.get(server.url("/eleven/0"));
    ASSERT_FALSE(eleven);
    EXPECT_THAT(eleven.error().message, HasSubstr("redirect"));
    EXPECT_EQ(eleven.error().kind, oi::ErrorKind::network);
    // The error of a stream that never got a final head says no response came.
    auto outcome = client.get_stream(
        server.url("/eleven/0"), {}, [](const auto&) { return true; },
        [](std::string_view) -> oi::Status { return {}; });
    EXPECT_FALSE(outcome.head);
}

TEST(HttpClient, ReadTimeoutIsAStallNotADuration) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/stall", [](const FixtureRequest&) {
        return FixtureResponse{.body = "late", .stall = std::chrono::milliseconds(5000)};
    });
    server.route("/slow", [](const FixtureRequest&) {
        // 0.6 s in all, twice the stall limit, never more than 60 ms without data.
        return FixtureResponse{
            .body = std::string(100, 's'), .piece_size = 10, .piece_delay = std::chrono::milliseconds(60)};
    });
    auto client = short_client(std::chrono::milliseconds(300));
    auto stalled = client.get(server.url("/stall"));
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error().message, HasSubstr("Timeout"));
    EXPECT_EQ(stalled.error().kind, oi::ErrorKind::timeout);
    auto slow = client.get(server.url("/slow"));
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body.size(), 100u);
}

TEST(HttpClient, OnlyAbsoluteHttpAndHttpsLocationsAreFetched) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/to-gopher", [&](const FixtureRequest&) {
        return FixtureResponse{.status = 302,
                               .headers = {{"Location", "gopher://127.0.0.1:" + std::to_string(server.port()) + "/x"}}};
    });
    auto client = oi::net::create_http_client(oi::test::proxies_from_environment()).value();
    for (const std::string& url :
         {"gopher://127.0.0.1:" + std::to_string(server.port()) + "/x",
          "dict://127.0.0.1:" + std::to_string(server.port()) + "/d:x", std::string("file:///etc/passwd"),
          "127.0.0.1:" + std::to_string(server.port()) + "/x", server.url("/to-gopher")}) {
        auto outcome = client.get_stream(
            url, {}, [](const auto&) { return true; }, [](std::string_view) -> oi::Status { return {}; });
        EXPECT_FALSE(outcome.status) << url;
        EXPECT_FALSE(client.get(url)) << url;
    }
    // Only the redirect itself reached the server; nothing was sent by another protocol.
    for (const auto& request : server.requests()) EXPECT_EQ(request.path(), "/to-gopher");
}

TEST(HttpClient, AMinimumAmountPerWindowEndsADeadTrickle) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/trickle", [](const FixtureRequest&) {
        return FixtureResponse{
            .body = std::string(400, 't'), .piece_size = 1, .piece_delay = std::chrono::milliseconds(20)};
    });
    server.route("/steady", [](const FixtureRequest&) {
        return FixtureResponse{
            .body = std::string(4000, 's'), .piece_size = 200, .piece_delay = std::chrono::milliseconds(20)};
    });
    oi::net::ClientSettings settings;
    settings.read_timeout = std::chrono::milliseconds(300);
    settings.stall_bytes = 100;
    const auto client = HttpClient::create(settings).value();
    auto trickle = client.get(server.url("/trickle"));
    ASSERT_FALSE(trickle);
    EXPECT_EQ(trickle.error().kind, oi::ErrorKind::timeout);
    EXPECT_THAT(trickle.error().message, HasSubstr("less than 100 bytes in"));
    auto steady = client.get(server.url("/steady"));
    ASSERT_TRUE(steady) << steady.error().message;
    EXPECT_EQ(steady->body.size(), 4000u);
}

TEST(HttpClient, ADeadlineEndsARequestThatKeepsMoving) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/drip", [](const FixtureRequest&) {
        return FixtureResponse{
            .body = std::string(1000, 'd'), .piece_size = 1, .piece_delay = std::chrono::milliseconds(10)};
    });
    oi::net::ClientSettings settings;
    settings.deadline = std::chrono::milliseconds(300);
    auto response = HttpClient::create(settings).value().get(server.url("/drip"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, oi::ErrorKind::timeout);
    EXPECT_THAT(response.error().message, HasSubstr("took longer than 300 ms"));
}

TEST(HttpClient, AtMostTheAllowedNumberOfRequestsTransferAtOnce) {
    ProxyEnv no_proxy;
    FixtureServer server;
    std::mutex mutex;
    int in_flight = 0, most = 0;
    server.route("/x", [&](const FixtureRequest&) {
        {
            std::lock_guard lock(mutex);
            most = std::max(most, ++in_flight);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(mutex);
        --in_flight;
        return FixtureResponse{.body = "x", .close = true};
    });
    oi::net::ClientSettings settings;
    settings.max_transfers = 2;
    const auto client = HttpClient::create(settings).value();
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) callers.emplace_back([&] { answered += client.get(server.url("/x")) ? 1 : 0; });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered, 6);
    EXPECT_LE(most, 2);
}

TEST(HttpClient, RefusedConnectionIsNoResponse) {
    ProxyEnv no_proxy;
    auto client = oi::net::create_http_client(oi::test::proxies_from_environment()).value();
    auto outcome = client.get_stream(
        "http://127.0.0.1:" + std::to_string(oi::test::refused_port()) + "/x", {}, [](const auto&) { return true; },
        [](std::string_view) -> oi::Status { return {}; });
    EXPECT_FALSE(outcome.head);
    ASSERT_FALSE(outcome.status);
    EXPECT_THAT(outcome.status.error().message, HasSubstr("connect"));
    EXPECT_EQ(outcome.status.error().kind, oi::ErrorKind::network);
}

TEST(HttpClient, MultipartPostSendsThePartsInOrder) {
    ProxyEnv no_proxy;
    FixtureServer server;
    server.route("/upload", [](const FixtureRequest&) { return FixtureResponse{.body = "ok"}; });
    auto client = oi::net::create_http_client(oi::test::proxies_from_environment()).value();
    auto response = client.post_multipart(server.url("/upload"),
                                          {{"first", "1", std::nullopt, std::nullopt},
                                           {"file", std::string("\x1f\x8b\0z", 4), "log.gz", "application/gzip"}});
    ASSERT_TRUE(response) << response.error().message;
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_THAT(seen.header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
    const auto first = seen.body.find("name=\"first\"");
    const auto file = seen.body.find("name=\"file\"; filename=\"log.gz\"");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(file, std::string::npos);
    EXPECT_LT(first, file);
    EXPECT_NE(seen.body.find(std::string("\x1f\x8b\0z", 4)), std::string::npos);
}

TEST(ProxyRules, EachVariableServesItsOwnScheme) {
    struct Case {
        std::string name;
        const char* http_upper;
        const char* http_lower;
        const char* https_upper;
        const char* https_lower;
        std::optional<std::string> http;
        std::optional<std::string> https;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"none", nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt, {}},
        {"lower-case http only",
         nullptr,
         "http://127.0.0.1:1",
         nullptr,
         nullptr,
         "http://127.0.0.1:1/",
         std::nullopt,
         {"use http proxy: http://127.0.0.1:1"}},
        {"upper case wins",
         "http://127.0.0.1:2",
         "http://127.0.0.1:1",
         nullptr,
         nullptr,
         "http://127.0.0.1:2/",
         std::nullopt,
         {"use http proxy: http://127.0.0.1:2"}},
        {"both schemes",
         "127.0.0.1:3",
         nullptr,
         nullptr,
         "socks5h://u:secret@127.0.0.1:4",
         "http://127.0.0.1:3/",
         "socks5h://u:secret@127.0.0.1:4",
         {"use http proxy: 127.0.0.1:3", "use https proxy: socks5h://u:****@127.0.0.1:4"}},
    };
    for (const auto& c : cases) {
        ProxyEnv env(c.http_upper, c.http_lower, c.https_upper, c.https_lower);
        oi::test::LogCapture logs;
        auto client = oi::net::create_http_client(oi::test::proxies_from_environment());
        ASSERT_TRUE(client) << c.name << ": " << client.error().message;
        EXPECT_EQ(client->settings().http_proxy, c.http) << c.name;
        EXPECT_EQ(client->settings().https_proxy, c.https) << c.name;
        EXPECT_EQ(logs.messages("online_installer"), c.log) << c.name;
        EXPECT_EQ(client->settings().connect_timeout, std::chrono::seconds(30));
        EXPECT_EQ(client->settings().read_timeout, std::chrono::seconds(30));
    }
}

TEST(ProxyRules, UnusableValuesFailTheClient) {
    struct Case {
        const char* http;
        const char* https;
        std::string error;
    };
    for (const auto& c : {Case{nullptr, "", "builder error: empty proxy URL"},
                          Case{"ftp://127.0.0.1:1", nullptr, "builder error: unsupported proxy scheme ftp"},
                          Case{"http://[::1", nullptr, "builder error: invalid proxy URL"}}) {
        ProxyEnv env(c.http, nullptr, c.https, nullptr);
        oi::test::LogCapture logs;
        auto client = oi::net::create_http_client(oi::test::proxies_from_environment());
        ASSERT_FALSE(client);
        EXPECT_THAT(client.error().message, HasSubstr(c.error));
        EXPECT_EQ(logs.messages("online_installer").size(), 1u);  // the proxy line comes first
    }
}

// NO_PROXY is applied to a configured proxy as to a discovered one: one run never sends some
// requests for a host through the proxy and others past it.
TEST(ProxyRules, AConfiguredProxyKeepsToNoProxyAndNoneMeansDirect) {
    FixtureServer server;
    server.route("/x", [](const FixtureRequest&) { return FixtureResponse{.body = "x"}; });
    FixtureProxy proxy;
    struct Case {
        std::string name;
        std::vector<std::pair<const char*, std::string>> env;
        std::size_t via_proxy;
    };
    const std::vector<Case> cases = {
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, 1},
        {"NO_PROXY names the address", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "localhost,127.0.0.1"}}, 0},
        {"no_proxy by a network", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "10.0.0.0/8 127.0.0.0/8"}}, 0},
        {"NO_PROXY names another host", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.com"}}, 1},
        // With one of the four variables set, the other proxy variables are not consulted either.
        {"ALL_PROXY beside HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}}, 0},
    };
    for (const auto& c : cases) {
        ProxyEnv cleared;
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        const std::size_t before = proxy.requests().size();
        auto response = oi::net::create_http_client(oi::test::proxies_from_environment()).value().get(server.url("/x"));
        ASSERT_TRUE(response) << c.name << ": " << response.error().message;
        EXPECT_EQ(proxy.requests().size() - before, c.via_proxy) << c.name;
        EXPECT_EQ(response->head.proxy, c.via_proxy ? proxy.url() + " from HTTP_PROXY" : "") << c.name;
    }
}

TEST(ProxyRules, NoProxyListsAsLibcurlReadsThem) {
    struct Case {
        const char* list;
        const char* host;
        bool matches;
    };
    for (const Case& c :
         {Case{"*", "anything.example", true}, Case{"example.com", "example.com", true},
          Case{"example.com", "cdn.example.com", true}, Case{".example.com", "cdn.example.com", true},
          Case{"example.com", "badexample.com", false}, Case{"EXAMPLE.com", "example.COM.", true},
          Case{"a.test, b.test", "b.test", true}, Case{"127.0.0.1", "127.0.0.1", true},
          Case{"127.0.0.0/8", "127.9.9.9", true}, Case{"10.0.0.0/8", "127.0.0.1", false}, Case{"::1", "[::1]", true},
          Case{"[::1]", "[0:0:0:0:0:0:0:1]", true}, Case{"fd00::/8", "[fd12::1]", true},
          Case{"127.0.0.1", "localhost", false}, Case{"", "example.com", false}}) {
        EXPECT_EQ(oi::net::no_proxy_matches(c.list, c.host), c.matches) << c.list << " / " << c.host;
    }
}

// Without a configured proxy the client discovers one: the variables as libcurl reads them when
// they name a proxy for the request's scheme, otherwise the system's settings (direct on this
// machine, which has no desktop settings), asked and logged once per host.
TEST(ProxyRules, DiscoveryTakesTheVariablesAsLibcurlReadsThemThenTheSystem) {
    FixtureProxy proxy;
    struct Case {
        std::string name;
        std::vector<std::pair<const char*, std::string>> env;
        bool feed_client;  // create_http_client rather than a plain client with discovery
        bool via_proxy;
        bool asks_system;
        std::string variable;  // the variable a proxy or an exclusion came from
    };
    const std::string p = proxy.url();
    const std::vector<Case> cases = {
        {"nothing set: the system", {}, true, false, true, ""},
        {"ALL_PROXY", {{"ALL_PROXY", p}}, true, true, false, "ALL_PROXY"},
        {"all_proxy", {{"all_proxy", p}}, false, true, false, "all_proxy"},
        {"http_proxy in a plain client", {{"http_proxy", p}}, false, true, false, "http_proxy"},
        // The variables are in force and exclude the host: direct, and the system is not asked.
        {"NO_PROXY excludes the host",
         {{"ALL_PROXY", p}, {"NO_PROXY", "localhost,127.0.0.1"}},
         true,
         false,
         false,
         "NO_PROXY"},
        {"no_proxy excludes the host", {{"all_proxy", p}, {"no_proxy", "127.0.0.1"}}, false, false, false, "no_proxy"},
        {"an https proxy does not serve http", {{"https_proxy", p}, {"HTTPS_PROXY", p}}, false, false, true, ""},
        {"an empty value is unset", {{"ALL_PROXY", ""}}, true, false, true, ""},
    };
    for (const auto& c : cases) {
        // A server of its own per case: the system's answer is kept per host for the process.
        FixtureServer server;
        server.route("/x", [](const FixtureRequest&) { return FixtureResponse{.body = "x"}; });
        ProxyEnv cleared;
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        oi::test::LogCapture logs;
        oi::net::ClientSettings plain;
        plain.discover_proxies = true;
        plain.variables = oi::test::proxies_from_environment();
        auto client = c.feed_client ? oi::net::create_http_client(oi::test::proxies_from_environment())
                                    : HttpClient::create(plain);
        ASSERT_TRUE(client) << c.name;
        const std::size_t before = proxy.requests().size();
        for (int i = 0; i < 2; ++i) {
            auto response = client->get(server.url("/x"));
            ASSERT_TRUE(response) << c.name << ": " << response.error().message;
        }
        EXPECT_EQ(proxy.requests().size() - before, c.via_proxy ? 2u : 0u) << c.name;
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        // Each way is said once, however many requests take it.
        if (c.asks_system)
            EXPECT_THAT(logs.messages("online_installer"),
                        ::testing::ElementsAre("use system proxy direct for " + host))
                << c.name;
        else if (c.via_proxy)
            EXPECT_THAT(logs.messages("online_installer"),
                        ::testing::ElementsAre("use proxy " + p + " from " + c.variable + " for http requests"))
                << c.name;
        else
            EXPECT_THAT(logs.messages("online_installer"),
                        ::testing::ElementsAre("direct for " + host + ": " + c.variable + " names it"))
                << c.name;
    }
}

TEST(ProxyRules, RequestsGoThroughTheProxyOfTheirSchemeWithCredentials) {
    FixtureServer server;
    server.route("/x", [](const FixtureRequest&) { return FixtureResponse{.body = "via"}; });
    FixtureProxy proxy;
    proxy.require_authorization("Basic dXNlcjpwIHc=");  // user:p w
    const std::string with_credentials = "http://user:p%20w@127.0.0.1:" + std::to_string(proxy.port());
    {
        ProxyEnv env(with_credentials.c_str());
        oi::test::LogCapture logs;
        auto response = oi::net::create_http_client(oi::test::proxies_from_environment()).value().get(server.url("/x"));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "via");
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0].target, server.url("/x"));
        EXPECT_FALSE(logs.contains("p%20w"));
    }
    {
        // An https proxy alone does not catch http requests: they go straight to the server.
        ProxyEnv env(nullptr, nullptr, with_credentials.c_str());
        auto response = oi::net::create_http_client(oi::test::proxies_from_environment()).value().get(server.url("/x"));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST(ProxyRules, MaskHidesOnlyThePassword) {
    struct Case {
        std::string value, masked;
    };
    for (const auto& c : {Case{"http://u:pw@h:1", "http://u:****@h:1"}, Case{"u:pw@h:1", "u:****@h:1"},
                          Case{"http://u@h:1", "http://u@h:1"}, Case{"http://h:1/a@b", "http://h:1/a@b"},
                          Case{"http://u:p@ss@h", "http://u:****@h"}})
        EXPECT_EQ(oi::net::mask_proxy_credentials(c.value), c.masked) << c.value;
}

}  // namespace

namespace {

TEST(HttpClient, VerifiesCertificates) {
    FixtureServer server(oi::test::FixtureScheme::https);
    server.route("/x", [](const FixtureRequest&) { return FixtureResponse{.body = "secure"}; });
    oi::net::ClientSettings trusting;
    trusting.ca_file = server.ca_file();
    auto trusted = HttpClient::create(trusting).value().get(server.url("/x"));
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->body, "secure");
    // The system's store does not know the test server's certificate: no response at all.
    auto outcome = oi::net::create_http_client(oi::test::proxies_from_environment())
                       .value()
                       .get_stream(
                           server.url("/x"), {}, [](const auto&) { return true; },
                           [](std::string_view) -> oi::Status { return {}; });
    EXPECT_FALSE(outcome.head);
    ASSERT_FALSE(outcome.status);
    EXPECT_THAT(outcome.status.error().message, HasSubstr("certificate"));
    EXPECT_EQ(outcome.status.error().kind, oi::ErrorKind::tls);
}

}  // namespace
