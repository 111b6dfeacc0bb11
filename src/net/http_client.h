#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/error.h"

namespace oi::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with `name`.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpHead {
    long status = 0;
    // The reason phrase of the final status line as it came ("Not Found"); empty when the line
    // has none, as in HTTP/2.
    std::string reason;
    Headers headers;  // of the final response, after redirects
    // Where the final response came from, after redirects.
    std::string url;
    // The proxy that carried it, credentials masked, and where that proxy was found
    // ("http://127.0.0.1:3128 from HTTP_PROXY"); empty when the request went direct.
    std::string proxy;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// "404 Not Found": the status with the phrase the server sent, else the registered one, else the
// bare number (HTTP/2 sends no phrase).
std::string status_text(const HttpHead& head);

// Who answered what, for the log: "the server answered 404 Not Found", with ", through the proxy
// …" when a proxy carried it; a proxy's own refusals (407, and the gateway failures 502 and 504)
// as "the proxy … answered 407 Proxy Authentication Required".
std::string status_cause(const HttpHead& head);

struct HttpResponse {
    HttpHead head;
    std::string body;
};

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// How a streamed request ended. `head` is present once the final response's head has arrived;
// an error with a head means the body broke off, one without means no response came at all.
struct StreamOutcome {
    std::optional<HttpHead> head;
    Status status;
};

// The proxy variables the process started with, by name, those set only: HTTP_PROXY, http_proxy,
// HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY, no_proxy. Every client of a run
// takes its proxies from these, never from the process's environment on its own.
struct ProxyVariables {
    std::map<std::string, std::string, std::less<>> values;
};
ProxyVariables proxy_variables(const Environment& env);

// Whether NO_PROXY's `list` (as libcurl reads it: names and addresses separated by commas or
// spaces; a name also covers its subdomains, a leading dot is ignored; an address may carry a
// CIDR prefix length; "*" alone covers everything) excludes `host` from every proxy.
bool no_proxy_matches(std::string_view list, std::string_view host);

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{30'000};
    // The longest wait for the next bytes in either direction; a transfer that keeps moving may
    // take any time.
    std::chrono::milliseconds read_timeout{30'000};
    // How many bytes must move within `read_timeout`: 1 makes it a plain stall rule; more makes
    // it a minimum average rate, so a trickle that is all but dead cannot hold a request for ever.
    std::uint64_t stall_bytes = 1;
    // Proxy URLs for requests of their own scheme; a request of the other scheme goes direct,
    // and so does one for a host that NO_PROXY in `variables` names.
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    // The variables they came from, for the log ("HTTP_PROXY").
    std::string http_proxy_from;
    std::string https_proxy_from;
    // Automatic proxy discovery, in force when neither proxy above is set: the proxy variables as
    // libcurl reads them (http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy, with
    // NO_PROXY) when they name a proxy for the request's scheme, otherwise the system's proxy
    // settings, asked once per scheme, host and port in the process. Without it, a request that
    // has no proxy above goes direct.
    bool discover_proxies = false;
    // The proxy variables: discovery's, and NO_PROXY for every request.
    ProxyVariables variables;
    std::string user_agent;
    long max_redirects = 10;
    // The longest a whole request may take, however steadily it moves; none for downloads, which
    // may take as long as they keep moving.
    std::optional<std::chrono::milliseconds> deadline;
    // No request of this client runs past this moment, however it moves: the time a whole
    // download was given.
    std::optional<std::chrono::steady_clock::time_point> end_by;
    // How many requests of this client transfer at the same time; the others wait for a turn.
    // Every client's requests also take turns within the process-wide kMaxConnections.
    std::ptrdiff_t max_transfers = 16;
    // Certificates to trust instead of the system's store (a private test server's).
    std::string ca_file;
};

// Requests that transfer at the same time in the whole process, whichever clients they use; the
// others wait for a turn. With at most this many connections in use and at most
// kIdleConnections kept per client, the descriptors and connections of an install stay bounded
// however many components its feed lists: eight acquisitions of four ranges each fit exactly.
inline constexpr std::ptrdiff_t kMaxConnections = 32;
// The most connections a client's pool keeps once its requests have ended: the four ranges of one
// file reuse theirs, and no more pile up idle.
inline constexpr long kIdleConnections = 4;

// A handle to one configured client. Copies are cheap and share one connection pool, so the
// parts of a download reuse each other's connections.
class HttpClient {
public:
    using HeadHandler = std::function<bool(const HttpHead&)>;
    using PieceHandler = std::function<Status(std::string_view)>;

    static Result<HttpClient> create(ClientSettings settings);

    const ClientSettings& settings() const;

    // GET with the whole body in memory.
    Result<HttpResponse> get(std::string_view url, const Headers& extra = {}) const;

    // GET that hands the body over piece by piece as it arrives. `on_head` sees the final head
    // first and may return false to stop before the body; `on_piece` may return an error to
    // stop, and that error becomes the outcome's. With `decode`, every content encoding libcurl
    // knows is asked for and the pieces are the decoded body; without, the request asks for
    // nothing and the pieces are the bytes as sent (a range addresses the file's own bytes).
    enum class Encoding { identity, decode };
    StreamOutcome get_stream(std::string_view url, const Headers& extra, const HeadHandler& on_head,
                             const PieceHandler& on_piece, Encoding encoding = Encoding::identity) const;

    Result<HttpResponse> post_multipart(std::string_view url, const std::vector<MultipartPart>& parts) const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) OnlineInstaller/0.0.1";

// The proxy value with any password replaced by "****", for the log (which is uploaded with bug
// reports).
std::string mask_proxy_credentials(std::string_view value);

// Whether libcurl may be handed `url`: an absolute http or https URL. Anything else (another
// scheme, or a location libcurl would guess a scheme for) is refused before a request is made.
bool is_http_url(std::string_view url);

// Reads a proxy value: a URL of scheme http, https, socks5 or socks5h, or a bare host[:port]
// taken as http. Returns the URL to hand to libcurl.
Result<std::string> parse_proxy(std::string_view value);

// The feed and component client: proxies from HTTP_PROXY/http_proxy and HTTPS_PROXY/https_proxy
// in `variables` (each for its own scheme, never for a host NO_PROXY names), automatic proxy
// discovery when none of the four is set, connect and read timeouts of `timeout` (30 s when
// none), and the installer's user agent.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
// The settings create_http_client builds its client from, for callers that add to them.
// `say_proxies` false leaves out the "use http proxy" lines, for a second client of the same run.
Result<ClientSettings> client_settings(const ProxyVariables& variables,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                       std::uint64_t stall_bytes = 1, bool say_proxies = true);
Result<HttpClient> create_http_client(const ProxyVariables& variables,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                      std::uint64_t stall_bytes = 1);

}  // namespace oi::net
