#pragma once

// Loopback HTTP/1.1 servers the network tests script per test. Every connection gets its own
// thread and may carry several requests (keep-alive), as libcurl reuses connections. Destroying a
// server stops it promptly even while responses are stalled or sent slowly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oi::test {

using FixtureHeaders = std::vector<std::pair<std::string, std::string>>;

struct FixtureRequest {
    std::string method;
    std::string target;  // as sent: origin-form path and query, absolute-form or authority (proxy)
    std::string version;
    FixtureHeaders headers;
    std::string body;     // chunked bodies are decoded
    int number = 0;       // 1-based, counted per server
    int path_number = 0;  // 1-based, counted per path: the n-th request for this path
    int connection = 0;   // 1-based, counted per server: the connection that carried it

    std::string header(std::string_view name) const;  // case-insensitive; "" if absent
    std::string path() const;                         // target without the query
};

struct FixtureResponse {
    int status = 200;
    std::string reason;      // empty: the usual phrase of the status
    FixtureHeaders headers;  // a Content-Length here replaces the computed one, so it may lie
    std::string body;
    bool content_length = true;                // false: the body ends when the connection closes
    std::optional<std::size_t> drop_after;     // close the connection after this many body bytes
    std::chrono::milliseconds stall{0};        // pause before the head ...
    std::optional<std::size_t> stall_after;    // ... or after this many body bytes
    std::size_t piece_size = 0;                // nonzero: send the body in pieces ...
    std::chrono::milliseconds piece_delay{0};  // ... with this pause between them
    bool close = false;                        // close the connection after this response
};

using FixtureHandler = std::function<FixtureResponse(const FixtureRequest&)>;

// The body of `bytes` for `request`, honouring a single "bytes=" range: 206 with Content-Range,
// 416 when unsatisfiable; with `ranges` false (or several ranges) the whole body with 200.
FixtureResponse file_response(const FixtureRequest& request, std::string_view bytes, bool ranges = true);

// The installer learns a file's size by asking for its first byte; every other request for a
// file is a piece of it.
inline bool is_size_request(const FixtureRequest& request) { return request.header("Range") == "bytes=0-0"; }

struct FileOptions {
    bool ranges = true;  // false: ignore Range and always answer 200 with the whole body
    bool content_length = true;
    // Keyed by FixtureRequest::path_number, so a retry of the same path can behave differently.
    std::map<int, std::size_t> drop_after{};
    std::map<int, std::chrono::milliseconds> stall{};  // pause before the head
    std::size_t piece_size = 0;
    std::chrono::milliseconds piece_delay{0};
    FixtureHeaders headers{};  // added to every answer: ETag, Content-Type, ...
};

enum class FixtureScheme { http, https };

class FixtureServer {
public:
    // https serves a self-signed certificate for 127.0.0.1 and localhost; trust ca_file() for it.
    // Port 0 picks a free ephemeral port; a fixed one suits URLs built into a binary under test.
    explicit FixtureServer(FixtureScheme scheme = FixtureScheme::http, std::uint16_t port = 0);
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path) const;  // "http(s)://127.0.0.1:PORT" + path
    std::string ca_file() const;                   // PEM file of the certificate; "" for http

    // `path` is matched exactly against the request's path; unrouted paths answer 404.
    void route(std::string path, FixtureHandler handler);
    void serve_file(std::string path, std::string bytes, FileOptions options = {});
    // Routes from/0 .. from/(hops-1), each answering 302 with the absolute URL of the next and the
    // last one pointing at final_path.
    void redirect_chain(const std::string& from, int hops, const std::string& final_path);

    std::vector<FixtureRequest> requests() const;
    std::vector<FixtureRequest> requests_for(std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Forward proxy: relays absolute-form requests ("GET http://127.0.0.1:PORT/x HTTP/1.1") to the
// origin and tunnels CONNECT. Only loopback origins are reached; others get 502.
class FixtureProxy {
public:
    FixtureProxy();
    ~FixtureProxy();
    FixtureProxy(const FixtureProxy&) = delete;
    FixtureProxy& operator=(const FixtureProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    // From now on requests whose Proxy-Authorization differs from `value` get 407 with a Basic
    // challenge; they are still recorded.
    void require_authorization(std::string value);

    std::vector<FixtureRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which connecting is refused: bound for the life of the process, never listening.
std::uint16_t refused_port();

// "http://127.0.0.1:<refused_port()>": a base URL that answers nothing.
std::string refused_base();

}  // namespace oi::test
