/*
 * Tests local HTTP and HTTPS fixture servers and a forwarding proxy over raw sockets, so that
 * framing, headers and connection ends can be checked exactly. connect_to opens a loopback socket,
 * RawClient writes hand-made requests to it, plain or through TLS, and read_reply cuts the answers
 * out of a buffer that lives as long as the client. Replies must therefore be read in the order of
 * their requests and with the right body flag, or the next read starts in the wrong place. Many
 * tests then compare what the client received with what the server or proxy recorded in
 * requests().
 */
#include "support/fixture_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using oi::test::FixtureProxy;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureScheme;
using oi::test::FixtureServer;
using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or the negated errno, so a refused
// connection can be told from other failures.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7f000001U);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// A status of 0 means the connection ended, or the read timed out, before a whole head arrived.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // The lookup is case-sensitive, so pass the name in lower case. A missing header and an empty
    // one both give "".
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A verifying client context that trusts only `ca_file` (nothing when empty).
TlsContext client_tls(const std::string& ca_file) {
    TlsContext context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    // With peer verification on, a certificate that does not chain to a loaded CA makes
    // SSL_connect fail instead of passing unnoticed.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (!ca_file.empty()) SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr);
    return context;
}

// Just enough HTTP to check the fixtures byte for byte; a read that waits 10 s counts as the end.
class RawClient {
public:
    // Throws when the connection or the TLS handshake fails, so a constructed client is ready to
    // send. The caller keeps its reference to the SSL_CTX.
    explicit RawClient(std::uint16_t port, SSL_CTX* tls = nullptr) : fd_(connect_to(port)) {
        if (fd_ < 0) throw std::runtime_error("connect failed");
        // Set before the handshake, so that a server that never answers cannot block SSL_connect
        // for good either.
        const timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (tls == nullptr) return;
        ssl_ = SSL_new(tls);
        // The handshake also fails unless the certificate names this IP address; a trusted issuer
        // alone is not enough.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            const std::string reason = X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
            // The destructor does not run when a constructor throws, so both resources are
            // released here, after the verify result has been read from the SSL object.
            SSL_free(ssl_);
            ::close(fd_);
            throw std::runtime_error("TLS handshake failed: " + reason);
        }
    }
    ~RawClient() {
        // SSL_free accepts null, which is the plain HTTP case. It does not close the descriptor
        // given to SSL_set_fd, hence the separate close.
        SSL_free(ssl_);
        ::close(fd_);
    }
    // A copy would free the same SSL object and close the same descriptor twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Loops because one call may accept just part of the data. It returns void because ASSERT_GT
    // needs that; a failed assertion leaves this method but not the calling test.
    void send(std::string_view data) {
        while (!data.empty()) {
            const long sent = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                              : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            ASSERT_GT(sent, 0);
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Returns bytes left over from earlier replies as well as new ones, and leaves the buffer
    // empty.
    std::string read_to_close() {
        while (fill()) {
        }
        return std::exchange(buffer_, {});
    }

    // `body` false for answers to HEAD and CONNECT; a body without Content-Length lasts until close.
    Reply read_reply(bool body = true) {
        std::size_t end;
        // One read may bring part of a head or several replies at once, so the search runs over
        // everything buffered. If input ends first, the partial bytes stay in the buffer.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return {};
        // Keeps the CRLF of the last header, so each line that getline yields still ends in "\r"
        // and can be trimmed the same way.
        std::istringstream head(buffer_.substr(0, end + 2));
        buffer_.erase(0, end + 4);
        Reply reply;
        std::string line;
        std::getline(head, line);
        // Relies on a fixed-width version: in "HTTP/1.1 200 OK" the code is the three characters
        // from index 9.
        reply.status = std::stoi(line.substr(9, 3));
        while (std::getline(head, line)) {
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Expects exactly one space after the colon. For "Range: ab\r" the size is 10 and the
            // colon is at 5, so 2 characters are taken from index 7, giving "ab".
            reply.headers[name] = line.substr(colon + 2, line.size() - colon - 3);
        }
        if (!body) return reply;
        if (reply.headers.contains("content-length")) {
            const auto length = std::stoul(reply.headers["content-length"]);
            // Stops early if the connection ends, so a truncated answer yields a short body rather
            // than an error; the fault tests depend on this.
            while (buffer_.size() < length && fill()) {
            }
            reply.body = buffer_.substr(0, length);
            // Bytes past this body belong to the next reply and must stay buffered.
            buffer_.erase(0, reply.body.size());
        } else {
            reply.body = read_to_close();
        }
        return reply;
    }

private:
    // False covers an orderly close, an error and the receive timeout alike; callers cannot tell
    // them apart.
    bool fill() {
        char chunk[4096];
        const long got = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_;
    SSL* ssl_ = nullptr;
    // Bytes received but not yet handed out; they carry over from one read to the next.
    std::string buffer_;
};

// Uses a new connection per call. Each extra header must bring its own CRLF, since the blank line
// is appended directly after them.
Reply get(std::uint16_t port, const std::string& target, const std::string& extra_headers = "") {
    RawClient client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    return client.read_reply();
}

TEST(FixtureServer, KeepAliveConnectionCarriesRequestsWithBodiesAndRecordsThem) {
    FixtureServer server;
    server.route("/echo", [](const FixtureRequest& request) {
        FixtureResponse response;
        // The handler asks for the header in a different case from the one sent, so the test also
        // covers case-insensitive lookup.
        response.body = request.method + '|' + request.body + '|' + request.header("x-PROBE");
        return response;
    });

    RawClient client(server.port());
    client.send("GET /echo?q=1 HTTP/1.1\r\nHost: a\r\nX-Probe: first\r\n\r\n");
    EXPECT_EQ(client.read_reply().body, "GET||first");

    // Chunk sizes are hexadecimal: B is 11, the length of " in\r\nchunks" with its CRLF. The chunk
    // extension and the trailer must not leak into the body or into the next request.
    client.send(
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nWiki\r\n5;name=value\r\npedia\r\nB\r\n in\r\nchunks\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_EQ(client.read_reply().body, "POST|Wikipedia in\r\nchunks|");

    client.send("PUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer has no body or length, so reading it with a body would wait for the
    // connection to close.
    EXPECT_EQ(client.read_reply(false).status, 100);
    client.send("hello");
    EXPECT_EQ(client.read_reply().body, "PUT|hello|");

    // A body after the head would be taken for the start of the next answer.
    client.send("HEAD /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    const Reply head = client.read_reply(false);
    // The length is that of the body a GET-style answer would carry: "HEAD||" is 6 bytes.
    EXPECT_EQ(head.header("content-length"), "6");

    client.send("GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_reply().status, 404);
    EXPECT_EQ(client.read_to_close(), "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5U);
    // Numbers start at 1 and run across all paths on the server.
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(requests[0].target, "/echo?q=1");
    EXPECT_EQ(requests[0].path(), "/echo");
    EXPECT_EQ(requests[0].header("x-probe"), "first");
    EXPECT_EQ(requests[1].body, "Wikipedia in\r\nchunks");
    EXPECT_EQ(requests[2].body, "hello");
    EXPECT_EQ(requests[3].method, "HEAD");
    // path_number counts per path and ignores the query: HEAD is the fourth request for /echo,
    // while /nowhere is on its first.
    EXPECT_EQ(requests[3].path_number, 4);
    EXPECT_EQ(requests[4].path_number, 1);
    EXPECT_EQ(server.requests_for("/echo").size(), 4U);
}

TEST(FixtureServer, RangesFollowTheByteRangeRules) {
    FixtureServer server;
    server.serve_file("/file", "0123456789");
    server.serve_file("/whole", "0123456789", {.ranges = false});
    struct Case {
        std::string path, range;
        int status;
        std::string content_range, body;
    };
    // An end past the data is clamped and an oversized suffix gives the whole file. A start at 10,
    // one past the last byte, is unsatisfiable, while reversed or multiple ranges are ignored and
    // answered with 200.
    const std::vector<Case> cases = {
        {"/file", "", 200, "", "0123456789"},
        {"/file", "bytes=2-5", 206, "bytes 2-5/10", "2345"},
        {"/file", "bytes=7-", 206, "bytes 7-9/10", "789"},
        {"/file", "bytes=-3", 206, "bytes 7-9/10", "789"},
        {"/file", "bytes=-30", 206, "bytes 0-9/10", "0123456789"},
        {"/file", "bytes=4-99", 206, "bytes 4-9/10", "456789"},
        {"/file", "bytes=10-", 416, "bytes */10", ""},
        {"/file", "bytes=5-2", 200, "", "0123456789"},
        {"/file", "bytes=0-1,4-5", 200, "", "0123456789"},
        {"/whole", "bytes=2-5", 200, "", "0123456789"},
    };
    // One connection serves all the cases, so the 416 answer must be framed too, or read_reply
    // would wait for a close.
    RawClient client(server.port());
    for (const auto& c : cases) {
        client.send("GET " + c.path + " HTTP/1.1\r\nHost: a\r\n" +
                    (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n");
        const Reply reply = client.read_reply();
        EXPECT_EQ(reply.status, c.status) << c.path << ' ' << c.range;
        EXPECT_EQ(reply.header("content-range"), c.content_range) << c.path << ' ' << c.range;
        EXPECT_EQ(reply.body, c.body) << c.path << ' ' << c.range;
    }
}

TEST(FixtureServer, FaultsHitOnlyTheChosenAttempts) {
    FixtureServer server;
    // Maps an attempt number for the path to the body bytes sent before the drop: attempt 1 stops
    // after 4 and attempt 3 after 0, while 2 and 4 are complete.
    server.serve_file("/drop", "0123456789", {.drop_after = {{1, 4}, {3, 0}}});
    server.serve_file("/unframed", "0123456789", {.content_length = false});
    server.serve_file("/slow", "0123456789", {.piece_size = 3, .piece_delay = 40ms});
    server.route("/pause", [](const FixtureRequest&) {
        FixtureResponse response;
        response.body = "0123456789";
        response.stall = 150ms;
        response.stall_after = 2;
        return response;
    });

    {
        RawClient client(server.port());
        client.send("GET /drop HTTP/1.1\r\nHost: a\r\n\r\n");
        const Reply reply = client.read_reply();
        // The full length is still announced, which is how a client can notice that 6 bytes are
        // missing.
        EXPECT_EQ(reply.header("content-length"), "10");
        EXPECT_EQ(reply.body + client.read_to_close(), "0123");
    }
    EXPECT_EQ(get(server.port(), "/drop").body, "0123456789");
    // Third request for the path. Attempts are counted across connections, so the order of these
    // calls matters.
    EXPECT_EQ(get(server.port(), "/drop", "Range: bytes=3-\r\n").body, "");
    EXPECT_EQ(get(server.port(), "/drop", "Range: bytes=3-\r\n").body, "3456789");

    const Reply unframed = get(server.port(), "/unframed");
    EXPECT_FALSE(unframed.headers.contains("content-length"));
    EXPECT_EQ(unframed.body, "0123456789");

    // Ten bytes in pieces of 3 make 4 pieces with 3 gaps of 40 ms, hence 120 ms. Just lower bounds
    // are checked, as a busy machine can always be slower.
    for (const auto& [path, at_least] : {std::pair{"/slow", 120ms}, std::pair{"/pause", 150ms}}) {
        const auto start = Clock::now();
        EXPECT_EQ(get(server.port(), path).body, "0123456789") << path;
        EXPECT_GE(Clock::now() - start, at_least) << path;
    }
}

TEST(FixtureServer, StopsPromptlyWhateverTheConnectionsAreDoing) {
    for (const auto scheme : {FixtureScheme::http, FixtureScheme::https}) {
        auto server = std::make_unique<FixtureServer>(scheme);
        server->serve_file("/stall", "0123456789", {.stall = {{1, 60s}}});
        server->serve_file("/crawl", "0123456789", {.piece_size = 1, .piece_delay = 60s});
        const auto tls = client_tls(server->ca_file());
        SSL_CTX* const context = scheme == FixtureScheme::https ? tls.get() : nullptr;
        RawClient stalled(server->port(), context);
        RawClient crawling(server->port(), context);
        RawClient half_sent(server->port(), context);
        // Connects without TLS under both schemes and sends nothing.
        RawClient silent(server->port());  // for https, a handshake that never starts
        stalled.send("GET /stall HTTP/1.1\r\nHost: a\r\n\r\n");
        crawling.send("GET /crawl HTTP/1.1\r\nHost: a\r\n\r\n");
        half_sent.send("POST /stall HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc");
        // Waits until the stalled and crawling requests are recorded, so shutdown really meets
        // them in progress. The half-sent POST has 3 of its 100 bytes and must not be counted. The
        // deadline turns a missing request into a failure instead of a hang.
        for (const auto deadline = Clock::now() + 10s; server->requests().size() < 2 && Clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(server->requests().size(), 2U);

        const auto start = Clock::now();
        // Destroying the server must cut the 60 s waits short and close the connections.
        server.reset();
        EXPECT_LT(Clock::now() - start, 2s);
        // Raw bytes are read here, so the stall must have held back the status line as well as the
        // body.
        EXPECT_EQ(stalled.read_to_close(), "");
        // The first piece goes out before the first delay, so one byte of the announced body
        // arrives.
        EXPECT_EQ(crawling.read_reply().body, "0");
        EXPECT_EQ(silent.read_to_close(), "");
    }
}

TEST(FixtureServer, HttpsIsTrustedThroughItsCaFileOnly) {
    FixtureServer server(FixtureScheme::https);
    server.serve_file("/data", "0123456789");
    EXPECT_EQ(server.url("/data"), "https://127.0.0.1:" + std::to_string(server.port()) + "/data");
    ASSERT_FALSE(server.ca_file().empty());
    EXPECT_EQ(FixtureServer().ca_file(), "");

    const auto trusting = client_tls(server.ca_file());
    RawClient client(server.port(), trusting.get());
    // Both requests share one TLS connection, which covers keep-alive over HTTPS.
    for (const auto& [range, body] : {std::pair{"bytes=0-3", "0123"}, std::pair{"bytes=7-", "789"}}) {
        client.send("GET /data HTTP/1.1\r\nHost: a\r\nRange: " + std::string(range) + "\r\n\r\n");
        EXPECT_EQ(client.read_reply().body, body);
    }

    const auto trusting_nothing = client_tls("");
    EXPECT_THROW(RawClient(server.port(), trusting_nothing.get()), std::runtime_error);
    // The rejected handshake adds no request, so just the two range requests are recorded.
    EXPECT_EQ(server.requests().size(), 2U);
}

TEST(FixtureServer, AFixedPortIsTakenAgainRightAfterItsServerClosedConnections) {
    std::uint16_t port = 0;
    for (const std::string round : {"first", "second"}) {
        FixtureServer server(FixtureScheme::http, port);
        // Port 0 lets a free port be picked in the first round; the second round must then bind
        // that same number.
        if (port == 0) port = server.port();
        EXPECT_EQ(server.port(), port);
        server.serve_file("/x", round);
        // The server closes first, so its side of the connection is left in TIME_WAIT.
        EXPECT_EQ(get(port, "/x", "Connection: close\r\n").body, round);
    }
}

TEST(FixtureServer, RedirectChainLeadsToTheFinalPath) {
    FixtureServer server;
    server.redirect_chain("/r", 3, "/final?x=1");
    // Three hops are numbered 0 to 2, and the last points to the final path with its query intact.
    // /r/3 is therefore not a route.
    const std::vector<std::pair<std::string, std::string>> hops = {
        {"/r/0", "/r/1"}, {"/r/1", "/r/2"}, {"/r/2", "/final?x=1"}};
    for (const auto& [from, to] : hops) {
        const Reply reply = get(server.port(), from);
        EXPECT_EQ(reply.status, 302) << from;
        EXPECT_EQ(reply.header("location"), server.url(to)) << from;
    }
    EXPECT_EQ(get(server.port(), "/r/3").status, 404);
}

TEST(FixtureServer, RefusedPortRefusesConnections) {
    const auto port = oi::test::refused_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(connect_to(port), -ECONNREFUSED);
    // Repeated calls give the same port.
    EXPECT_EQ(oi::test::refused_port(), port);
}

TEST(FixtureProxy, ForwardsAbsoluteFormRequestsOnceAuthorized) {
    FixtureServer origin;
    origin.serve_file("/data", "payload");
    origin.route("/upload", [](const FixtureRequest& request) {
        FixtureResponse response;
        response.body = request.header("Content-Type") + '|' + request.body;
        return response;
    });
    FixtureProxy proxy;
    proxy.require_authorization("Basic dXNlcjpwdw==");
    const std::string absolute = "http://127.0.0.1:" + std::to_string(origin.port());

    RawClient client(proxy.port());
    client.send("GET " + absolute + "/data HTTP/1.1\r\nHost: a\r\nRange: bytes=1-3\r\n\r\n");
    const Reply challenge = client.read_reply();
    // The client sends its next request on this same connection, so a 407 must leave it open.
    EXPECT_EQ(challenge.status, 407);
    EXPECT_EQ(challenge.header("proxy-authenticate"), "Basic realm=\"fixture\"");
    client.send("GET " + absolute + "/data HTTP/1.1\r\nHost: a\r\nRange: bytes=1-3\r\n" +
                "Proxy-Authorization: Basic dXNlcjpwdw==\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    const Reply relayed = client.read_reply();
    EXPECT_EQ(relayed.status, 206);
    // Bytes 1 to 3 of "payload".
    EXPECT_EQ(relayed.body, "ayl");
    // A relayed answer ends the client connection, which is why the upload below needs a new one.
    EXPECT_EQ(relayed.header("connection"), "close");
    EXPECT_EQ(client.read_to_close(), "");

    RawClient uploader(proxy.port());
    uploader.send("POST " + absolute + "/upload HTTP/1.1\r\nHost: a\r\nContent-Type: text/x\r\n" +
                  "Proxy-Authorization: Basic dXNlcjpwdw==\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(uploader.read_reply().body, "text/x|abc");

    // The target lies in a range reserved for documentation, so no origin answers. The proxy must
    // give up within the client's 10 s read timeout, or the status would be 0.
    EXPECT_EQ(get(proxy.port(), "http://192.0.2.1:80/x", "Proxy-Authorization: Basic dXNlcjpwdw==\r\n").status, 502);

    const auto seen = proxy.requests();
    // The challenged and the failed requests are recorded too, though just two of the four reach
    // the origin.
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[0].target, absolute + "/data");
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), "");
    EXPECT_EQ(seen[1].header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
    const auto at_origin = origin.requests();
    ASSERT_EQ(at_origin.size(), 2U);
    // The proxy rewrites the absolute target to a plain path, passes Range on and removes the
    // headers meant for itself.
    EXPECT_EQ(at_origin[0].target, "/data");
    EXPECT_EQ(at_origin[0].header("Range"), "bytes=1-3");
    EXPECT_EQ(at_origin[0].header("Proxy-Authorization"), "");
    EXPECT_EQ(at_origin[0].header("Proxy-Connection"), "");
    EXPECT_EQ(at_origin[1].body, "abc");
}

TEST(FixtureProxy, TunnelsConnectBothWays) {
    FixtureServer origin;
    origin.serve_file("/data", "payload");
    FixtureProxy proxy;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());

    RawClient client(proxy.port());
    // The first tunnelled request rides in the same packet as CONNECT.
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n" +
                "GET /data HTTP/1.1\r\nHost: a\r\n\r\n");
    // Read without a body: the origin's answer may already follow in the buffer and must be left
    // for the next read.
    EXPECT_EQ(client.read_reply(false).status, 200);
    EXPECT_EQ(client.read_reply().body, "payload");
    client.send("GET /data HTTP/1.1\r\nHost: a\r\nRange: bytes=3-\r\n\r\n");
    EXPECT_EQ(client.read_reply().body, "load");

    const auto seen = proxy.requests();
    // Inside the tunnel the proxy relays bytes without recording requests, so it sees one CONNECT
    // where the origin sees two GETs.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, authority);
    EXPECT_EQ(origin.requests().size(), 2U);
}

}  // namespace
