// A component's acquisition on the network as users have it: what the log says when it fails,
// how long a trickle or a silent proxy may hold it, what it asks of caches after a wrong digest,
// and how often a location's redirects are followed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "core/task.h"
#include "support/fixture_server.h"
#include "support/test_product.h"
#include "support/test_support.h"
#include "transfer/acquire.h"
#include "transfer/download.h"

namespace acquire_network {
namespace {

using oi::Component;
using oi::net::ProxyVariables;
using oi::test::FixtureProxy;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::transfer::ProgressMessage;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::string pattern(std::size_t size, unsigned seed) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919 + seed * 104729) % 251);
    return body;
}

struct Acquired {
    oi::LocalComponent result;
    std::string log;
    std::chrono::milliseconds took{};
};

Acquired acquire(const Component& component, const ProxyVariables& proxies,
                 const oi::transfer::TimeBounds& bounds = oi::transfer::kTimeBounds) {
    oi::test::TempDir dir;
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(100);
    oi::test::LogCapture logs;
    const auto started = Clock::now();
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_componment(component, dir.path().string(), nullptr, std::move(s), proxies,
                                                 bounds);
    });
    while (receiver.recv()) {
    }
    Acquired acquired{task.join().value(), "", {}};
    acquired.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    acquired.log = logs.text();
    return acquired;
}

// A loopback port that accepts connections (the kernel completes them) and never reads or
// answers: a proxy or server that has hung.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot open a silent port");
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Every way a download can fail names its cause on the attempt's line, with the proxy it went
// through and whose answer it was.
TEST(AcquisitionCause, EveryFailureSaysWhy) {
    FixtureServer server;
    server.route("/gone.7z", [](const FixtureRequest&) { return FixtureResponse{.status = 404}; });
    server.route("/busy.7z", [](const FixtureRequest&) { return FixtureResponse{.status = 503}; });
    FixtureServer secure(oi::test::FixtureScheme::https);
    FixtureProxy proxy;
    FixtureProxy guarded;
    guarded.require_authorization("Basic dXNlcjpwYXNz");
    const std::string refused = oi::test::refused_base();
    const std::string via = proxy.url() + " from HTTP_PROXY";
    struct Case {
        std::string name;
        std::string url;
        ProxyVariables proxies;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"the server's 404", server.url("/gone.7z"), {}, "download error (the server answered 404 Not Found)"},
        {"nothing listens", refused + "/core.7z", {}, "download error (Couldn't connect to server"},
        {"the server's 503 through a proxy",
         server.url("/busy.7z"),
         {{{"HTTP_PROXY", proxy.url()}}},
         "download error (the server answered 503 Service Unavailable, through the proxy " + via + ")"},
        {"a proxy that wants credentials",
         server.url("/gone.7z"),
         {{{"http_proxy", guarded.url()}}},
         "download error (the proxy " + guarded.url() + " from http_proxy answered 407 Proxy Authentication Required)"},
        {"a proxy that refuses the tunnel to an https server",
         secure.url("/core.7z"),
         {{{"HTTPS_PROXY", guarded.url()}}},
         "download error (the proxy " + guarded.url() +
             " from HTTPS_PROXY refused the tunnel: 407 Proxy "
             "Authentication Required)"},
        {"a proxy that cannot reach the server",
         "http://192.0.2.1/core.7z",
         {{{"HTTP_PROXY", proxy.url()}}},
         "download error (the proxy " + via + " answered 502 Bad Gateway)"},
        {"a SOCKS proxy from ALL_PROXY that is not there",
         server.url("/gone.7z"),
         {{{"ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(oi::test::refused_port())}}},
         ", through the proxy socks5h://127.0.0.1:" + std::to_string(oi::test::refused_port()) + " from ALL_PROXY)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Acquired acquired = acquire({"core", "1.0", c.url, "", 3}, c.proxies);
        EXPECT_FALSE(acquired.result.path);
        const std::size_t line = acquired.log.find("Failed to download 1/3 " + c.url + ": download error (");
        ASSERT_NE(line, std::string::npos) << acquired.log;
        EXPECT_THAT(acquired.log.substr(line, acquired.log.find('\n', line) - line), HasSubstr(c.cause));
    }
    // The SOCKS proxy found in ALL_PROXY has a line of its own before any failure.
    const Acquired socks =
        acquire({"core", "1.0", server.url("/gone.7z"), "", 3}, {{{"ALL_PROXY", "socks5h://user:secret@127.0.0.1:1"}}});
    EXPECT_THAT(socks.log, HasSubstr("use proxy socks5h://user:****@127.0.0.1:1 from ALL_PROXY for http requests"));
    EXPECT_THAT(socks.log, Not(HasSubstr("secret")));
}

// The time a component may take: no byte for `stall` ends a try, and the whole acquisition ends
// `base` plus a second per `bytes_per_second` of its size after it began. Shortened here; the
// product's are 30 s, 60 s and 16 KiB/s.
constexpr oi::transfer::TimeBounds kShortBounds{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                                64 * 1024};

TEST(AcquisitionTime, ATrickleOrASilentProxyFailsASmallComponentWithinItsBound) {
    FixtureServer server;
    const std::string small = pattern(150, 1);
    // One byte a second: the stall rule never fires, only the component's bound can end it.
    server.serve_file("/trickle.7z", small, {.piece_size = 1, .piece_delay = std::chrono::milliseconds(1000)});
    SilentPort silent;
    struct Case {
        std::string name;
        std::string url;
        ProxyVariables proxies;
    };
    const std::vector<Case> cases = {
        {"a server that trickles", server.url("/trickle.7z"), {}},
        {"a proxy that accepts and never answers", server.url("/trickle.7z"), {{{"HTTP_PROXY", silent.url()}}}},
        {"a server that accepts and never answers", silent.url() + "/core.7z", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Acquired acquired =
            acquire({"core", "1.0", c.url, oi::test::md5_hex(small), small.size()}, c.proxies, kShortBounds);
        EXPECT_FALSE(acquired.result.path);
        // The bound is 2 s for 150 bytes; before it, the same case held the run for minutes.
        EXPECT_LT(acquired.took, std::chrono::seconds(10));
        EXPECT_THAT(acquired.log,
                    HasSubstr("core did not arrive within 2 s, its bound for 150 bytes: no further attempt"));
    }
}

TEST(AcquisitionTime, ALargeComponentOnASlowLinkKeepsGoing) {
    FixtureServer server;
    // 1 MiB at 256 KiB/s: four seconds, twice the small component's whole bound, yet within this
    // one's (2 s + 16 s for its size) and never stalled.
    const std::string large = pattern(1024 * 1024, 2);
    server.serve_file("/large.7z", large, {.piece_size = 64 * 1024, .piece_delay = std::chrono::milliseconds(250)});
    const Acquired acquired =
        acquire({"core", "1.0", server.url("/large.7z"), oi::test::md5_hex(large), large.size()}, {}, kShortBounds);
    ASSERT_TRUE(acquired.result.path) << acquired.log;
    EXPECT_GT(acquired.took, std::chrono::milliseconds(2000));
    EXPECT_THAT(acquired.log, Not(HasSubstr("Failed to download")));
}

TEST(AcquisitionTime, TheBoundGrowsWithTheSize) {
    using std::chrono::milliseconds;
    EXPECT_EQ(oi::transfer::time_bound(0), std::nullopt);  // no size in the feed: the stall rule only
    EXPECT_EQ(oi::transfer::time_bound(150), milliseconds(60'009));
    EXPECT_EQ(oi::transfer::time_bound(400ull * 1024 * 1024), milliseconds(60'000 + 25'600'000));
    EXPECT_GT(oi::transfer::time_bound(~0ull), milliseconds(0));  // no overflow for any size
}

// A cache that holds an older file under the same URL until a request asks it to revalidate, as
// a caching proxy does for days after the maker republishes.
TEST(AcquisitionCache, ARetryAfterAWrongDigestAsksCachesToRevalidate) {
    FixtureServer server;
    const std::string cached = pattern(200'000, 3);
    const std::string published = pattern(200'000, 4);
    server.route("/c/core.7z", [&](const FixtureRequest& request) {
        const bool revalidate = request.header("Cache-Control") == "no-cache" && request.header("Pragma") == "no-cache";
        return oi::test::file_response(request, revalidate ? published : cached);
    });
    oi::test::TempDir dir;
    const Acquired acquired =
        acquire({"core", "1.0", server.url("/c/core.7z"), oi::test::md5_hex(published), published.size()}, {});
    ASSERT_TRUE(acquired.result.path) << acquired.log;
    EXPECT_THAT(acquired.log, HasSubstr("core md5 not match"));
    EXPECT_THAT(acquired.log, HasSubstr("core: every further request asks caches to revalidate"));
    EXPECT_THAT(acquired.log, Not(HasSubstr("try download 3/3")));
    // The first attempt asks as usual; after the wrong digest, every request revalidates and
    // starts from byte 0: nothing of the failed bytes is continued.
    const auto requests = server.requests_for("/c/core.7z");
    ASSERT_EQ(requests.size(), 4u);  // size and range, twice
    EXPECT_EQ(requests[0].header("Cache-Control"), "");
    EXPECT_EQ(requests[1].header("Cache-Control"), "");
    for (std::size_t i = 2; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("Cache-Control"), "no-cache");
        EXPECT_EQ(requests[i].header("Pragma"), "no-cache");
        EXPECT_EQ(requests[i].header("If-Range"), "");
    }
    EXPECT_EQ(requests[3].header("Range"), "bytes=0-199999");
}

// A location behind a chain of redirects is followed once, by the size request; every piece goes
// to the end of the chain on kept connections.
TEST(RedirectedDownload, TheChainIsFollowedOnceAndThePiecesGoToItsEnd) {
    FixtureServer server;
    const std::string body = pattern(256 * 1024, 5);
    server.serve_file("/files/core.7z", body);
    server.redirect_chain("/latest", 4, "/files/core.7z");
    // Small parts and pieces, so one file takes many requests.
    const oi::transfer::PartPlan plan{64 * 1024, 64 * 1024, 4, 16 * 1024};
    oi::test::TempDir dir;
    auto client = oi::net::create_http_client({}).value();
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(1000);
    oi::test::LogCapture logs;
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_file_verified("core", server.url("/latest/0"), dir.path().string(), client, {},
                                                    std::move(s), oi::transfer::DigestKind::md5_hex, plan);
    });
    while (receiver.recv()) {
    }
    auto downloaded = task.join().value();
    ASSERT_TRUE(downloaded) << downloaded.error().with_cause();
    EXPECT_EQ(oi::test::read_file(downloaded->path), body);
    EXPECT_EQ(downloaded->path, (dir / "0").string());  // named after the location asked for
    int redirects = 0;
    int pieces = 0;
    for (const auto& request : server.requests()) {
        if (request.path().starts_with("/latest/")) ++redirects;
        if (request.path() == "/files/core.7z" && !oi::test::is_size_request(request)) ++pieces;
    }
    EXPECT_EQ(redirects, 4);
    EXPECT_EQ(pieces, 16);
    EXPECT_TRUE(logs.contains(server.url("/latest/0") + " is served from " + server.url("/files/core.7z") +
                              ": every piece is asked there"));
    // The pieces reuse the connections they were given: four, and the size request's.
    std::set<int> connections;
    for (const auto& request : server.requests()) connections.insert(request.connection);
    EXPECT_LE(connections.size(), 5u);
}

}  // namespace
}  // namespace acquire_network
