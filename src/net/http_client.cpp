#include "net/http_client.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>

#include "core/log.h"
#include "core/strings.h"
#include "net/url.h"
#include "platform/platform.h"

namespace oi::net {

namespace {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The registered phrase of the statuses a feed location or a proxy on the way may answer with.
std::string_view standard_reason(long status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// What the system's proxy settings say for one scheme, host and port: asked once in the process,
// since a PAC file may take seconds to fetch and run, and shared by every client.
struct HostProxies {
    std::once_flag asked;
    std::string host;                     // for the log
    std::vector<std::string> candidates;  // for CURLOPT_PROXY, in order; "" is direct

    std::mutex mutex;
    std::condition_variable settled;
    // The candidate a request tries first: the one through which a response last came.
    std::size_t working = 0;
    bool confirmed = false;
    // While no candidate is confirmed, one request at a time finds out which works, so a dead
    // first proxy costs one failed connection for the host rather than one per request.
    bool probing = false;

    void confirm(std::size_t index) {
        std::lock_guard lock(mutex);
        working = index;
        confirmed = true;
        settled.notify_all();
    }
};

// One easy handle's bookkeeping while curl runs it.
struct Transfer {
    // Set when the request goes the way the system's proxy settings say.
    HostProxies* route = nullptr;
    std::size_t route_index = 0;
    // The proxy the request goes through, masked, with where it was found; empty: direct.
    std::string proxy_label;
    bool responded = false;  // some response came, a proxy's own included
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::PieceHandler* on_piece = nullptr;
    std::string* body = nullptr;
    HttpHead head;
    bool head_delivered = false;
    bool stopped_by_head = false;
    std::optional<Error> piece_error;
    CURL* easy = nullptr;

    bool deliver_head() {
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = status;
        const char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
            head.url = effective;
        head.proxy = proxy_label;
        if (on_head != nullptr && !(*on_head)(head)) {
            stopped_by_head = true;
            return false;
        }
        return true;
    }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Every response of a redirect chain (and any 1xx) starts a new head; keep only the last.
    if (line.starts_with("HTTP/")) {
        // Any response, a proxy's refusal or its CONNECT answer among them, shows the way works.
        if (!transfer->responded && transfer->route != nullptr) transfer->route->confirm(transfer->route_index);
        transfer->responded = true;
        transfer->head.headers.clear();
        // "HTTP/1.1 404 Not Found": the phrase is whatever follows the version and the code.
        std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
        rest = trim(rest);
        rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
        transfer->head.reason = std::string(trim(rest));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
    } else if (trim(line).empty() && !transfer->head_delivered) {
        // The head is complete: the response has arrived, whether or not any body byte follows.
        // Interim answers (1xx) and redirects that libcurl follows are not the final head.
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect =
            status >= 300 && status < 400 && status != 304 && find_header(transfer->head.headers, "Location");
        if (status >= 200 && !redirect && !transfer->deliver_head()) return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer->head_delivered && !transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (length == 0) return 0;
    if (transfer->body != nullptr) transfer->body->append(data, length);
    if (transfer->on_piece != nullptr) {
        if (auto status = (*transfer->on_piece)(std::string_view(data, length)); !status) {
            transfer->piece_error = status.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return length;
}

// The one place where libcurl's codes become kinds.
ErrorKind curl_error_kind(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT: return ErrorKind::tls;
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR: return ErrorKind::io;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FAILED_INIT: return ErrorKind::other;
        default:
            // Resolving, connecting, sending, receiving, redirects, proxies: the way to the peer.
            return ErrorKind::network;
    }
}

Error curl_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0') {
        std::string_view extra = trim(detail);
        if (extra != text) text += ": " + std::string(extra);
    }
    return Error(curl_error_kind(code), std::move(text));
}

// A request that got no usable response, with the way it went: a proxy that refused the tunnel
// is named as the one that answered, and any other failure through a proxy names the proxy.
Error transfer_error(CURLcode code, const char* detail, const Transfer& transfer) {
    long connect_code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (!transfer.proxy_label.empty() && connect_code >= 300) {
        HttpHead refusal;
        refusal.status = connect_code;
        refusal.reason = transfer.head.reason;
        return Error(curl_error_kind(code),
                     "the proxy " + transfer.proxy_label + " refused the tunnel: " + status_text(refusal));
    }
    Error error = curl_error(code, detail);
    if (!transfer.proxy_label.empty()) error.message += ", through the proxy " + transfer.proxy_label;
    return error;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs one request to its end, like curl_easy_perform, and ends it when fewer than `stall_bytes`
// have moved in either direction for `stall_limit`. libcurl's own rule for that (LOW_SPEED_TIME)
// counts whole seconds and looks only once a second; watching here gives the limit millisecond
// precision while a slow but moving transfer still runs as long as it must.
CURLcode perform(CURL* easy, std::chrono::milliseconds stall_limit, std::uint64_t stall_bytes,
                 std::optional<std::chrono::milliseconds> deadline,
                 std::optional<std::chrono::steady_clock::time_point> end_by, std::string& stall_text) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // The connections go back to the client's shared pool, and this limit is what libcurl trims
    // that pool to as each request ends: the idle connections of a client never pile up.
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kIdleConnections);
    // The ranges of one file each take a connection of their own, also over HTTP/2: a server
    // that caps the rate per connection would serve four multiplexed ranges at the rate of one.
    // A multi handle per request already keeps libcurl from multiplexing; this keeps it so
    // should requests ever share one. A connection is reused once its request has ended.
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    curl_off_t last_total = 0;
    Clock::time_point last_activity = Clock::now();
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        curl_off_t down = 0, up = 0;
        long header = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header);
        const Clock::time_point now = Clock::now();
        if (const curl_off_t total = down + up + header;
            static_cast<std::uint64_t>(total - last_total) >= std::max<std::uint64_t>(stall_bytes, 1)) {
            last_total = total;
            last_activity = now;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity);
        if (idle >= stall_limit) {
            stall_text = stall_bytes <= 1 ? "no data for " + std::to_string(idle.count()) + " ms"
                                          : "less than " + std::to_string(stall_bytes) + " bytes in " +
                                                std::to_string(idle.count()) + " ms";
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        auto wait = stall_limit - idle;
        if (deadline) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
            if (elapsed >= *deadline) {
                stall_text = "the request took longer than " + std::to_string(deadline->count()) + " ms";
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            wait = std::min(wait, *deadline - elapsed);
        }
        if (end_by) {
            if (now >= *end_by) {
                stall_text = "the time given to the whole download ran out";
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*end_by - now) +
                                      std::chrono::milliseconds(1));
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                            nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

// Shared by every client: the turns of kMaxConnections.
std::counting_semaphore<>& process_transfers() {
    static std::counting_semaphore<> instance{kMaxConnections};
    return instance;
}

// A turn of a counting semaphore, given back however the request ends.
class Turn {
public:
    explicit Turn(std::counting_semaphore<>& semaphore) : semaphore_(semaphore) { semaphore_.acquire(); }
    ~Turn() { semaphore_.release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::counting_semaphore<>& semaphore_;
};

// A proxy variable by name, when set to something.
struct NamedValue {
    std::string name;
    std::string value;
};

std::optional<NamedValue> set_variable(const ProxyVariables& variables, std::string_view name) {
    auto it = variables.values.find(name);
    if (it == variables.values.end() || it->second.empty()) return std::nullopt;
    return NamedValue{it->first, it->second};
}

// The variable libcurl, left to itself, takes a proxy for `scheme` from: http_proxy only in lower
// case (a CGI program gets the request's Proxy header as HTTP_PROXY), the others in either case,
// lower case first, then ALL_PROXY; an empty value counts as unset.
std::optional<NamedValue> curl_proxy_variable(std::string_view scheme, const ProxyVariables& variables) {
    std::optional<NamedValue> found =
        scheme == "http" ? set_variable(variables, "http_proxy") : set_variable(variables, "https_proxy");
    if (!found && scheme != "http") found = set_variable(variables, "HTTPS_PROXY");
    if (!found) found = set_variable(variables, "all_proxy");
    if (!found) found = set_variable(variables, "ALL_PROXY");
    return found;
}

// NO_PROXY as libcurl reads it, lower case first.
std::optional<NamedValue> no_proxy_variable(const ProxyVariables& variables) {
    if (auto lower = set_variable(variables, "no_proxy")) return lower;
    return set_variable(variables, "NO_PROXY");
}

// A proxy as the log names it: credentials masked, and without the lone "/" that parsing adds.
std::string proxy_for_log(const std::string& proxy) {
    std::string text = mask_proxy_credentials(proxy);
    const std::size_t authority = text.find("://");
    if (text.ends_with('/') && authority != std::string::npos && text.find('/', authority + 3) == text.size() - 1)
        text.pop_back();
    return text;
}

// Says a route once per process: every request of a run takes it, and one line tells them all.
void log_route_once(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(line).second) return;
    }
    log::app().info("{}", line);
}

std::string joined(const std::vector<std::string>& proxies) {
    std::string text;
    for (const auto& proxy : proxies) {
        if (!text.empty()) text += "; ";
        text += proxy.empty() ? std::string(platform::kDirect) : mask_proxy_credentials(proxy);
    }
    return text;
}

// The system's answer for the origin of `url`, asked and logged once per process.
HostProxies& system_route(const Url& url) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<HostProxies>> hosts;
    const std::string origin = url.scheme() + "://" + url.host();
    const std::string key =
        url.scheme() + "://" + url.hostname() + ":" + std::to_string(url.effective_port().value_or(0));
    HostProxies* entry = nullptr;
    {
        std::lock_guard lock(mutex);
        auto& slot = hosts[key];
        if (!slot) slot = std::make_unique<HostProxies>();
        entry = slot.get();
    }
    std::call_once(entry->asked, [&] {
        entry->host = url.host();
        // Only the origin: the answer serves every path of the host, and a PAC script learns no
        // more of where the installer goes than a proxy would.
        platform::SystemProxies answer = platform::system_proxies(origin + "/");
        for (auto& proxy : answer.proxies)
            entry->candidates.push_back(proxy == platform::kDirect ? std::string() : std::move(proxy));
        if (entry->candidates.empty()) entry->candidates.emplace_back();
        if (!answer.problem.empty())
            log::app().info("system proxy settings unusable for {}: {}, which means direct", entry->host,
                            answer.problem);
        log::app().info("use system proxy {} for {}", joined(entry->candidates), entry->host);
    });
    return *entry;
}

// A proxy that could not be reached at all; any answer, even a refusal, is not failed over.
bool proxy_unreachable(CURLcode code, const std::string& proxy, const Transfer& transfer) {
    return !proxy.empty() && !transfer.responded &&
           (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

}  // namespace

struct HttpClient::Shared {
    explicit Shared(ClientSettings s) : settings(std::move(s)) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() { curl_share_cleanup(share); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    // Chooses the way for one request and tells libcurl exactly, so libcurl never picks a proxy
    // or an exclusion from the environment by itself. NO_PROXY from the run's variables applies to
    // every proxy those variables name, whichever client asks; the system's answer carries the
    // system's own exclusions.
    void route(std::string_view url, Transfer& transfer) const {
        CURL* e = transfer.easy;
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        auto parsed = parse_url(url);
        const std::string scheme = parsed ? parsed->scheme() : std::string();
        std::optional<std::string> proxy;
        std::string from;
        if (settings.discover_proxies && !settings.http_proxy && !settings.https_proxy) {
            auto variable = curl_proxy_variable(scheme, settings.variables);
            if (!variable) {
                if (parsed) transfer.route = &system_route(*parsed);
                // The system's answer as it is: its own exclusions have been applied already.
                curl_easy_setopt(e, CURLOPT_PROXY, "");
                return;
            }
            auto normal = parse_proxy(variable->value);
            proxy = normal ? *normal : variable->value;
            from = variable->name;
        } else if (scheme == "https" && settings.https_proxy) {
            proxy = settings.https_proxy;
            from = settings.https_proxy_from;
        } else if (scheme == "http" && settings.http_proxy) {
            proxy = settings.http_proxy;
            from = settings.http_proxy_from;
        }
        if (proxy && parsed) {
            if (auto excluded = no_proxy_variable(settings.variables);
                excluded && no_proxy_matches(excluded->value, parsed->hostname())) {
                log_route_once("direct for " + parsed->host() + ": " + excluded->name + " names it");
                proxy.reset();
            }
        }
        if (proxy) {
            transfer.proxy_label = proxy_for_log(*proxy) + (from.empty() ? "" : " from " + from);
            // A configured proxy has its line already ("use http proxy: …"); a found one gets one.
            if (settings.discover_proxies)
                log_route_once("use proxy " + transfer.proxy_label + " for " + scheme + " requests");
        }
        curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    }

    // A configured easy handle for one request; redirects, timeouts, proxy and pool set.
    std::unique_ptr<CURL, EasyDeleter> make_easy(std::string_view url, Transfer& transfer, char* error_buffer) const {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return easy;
        CURL* e = easy.get();
        transfer.easy = e;
        std::string url_text(url);
        curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.max_redirects);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
        // The pool limit as the handle states it too, for libcurl versions that read it there.
        curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kIdleConnections);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
        if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
        if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
        route(url, transfer);
        // A feed names the locations: they may lead nowhere but to web servers.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        return easy;
    }

    // Runs one request when its turn has come, first within the client, then within the process.
    // Turns are always taken in that order, and a request that holds its turn in the process
    // waits for no other request, so every wait for a turn ends.
    CURLcode perform_in_turn(CURL* easy, std::string& stall_text) const {
        Turn in_client(transfers);
        Turn in_process(process_transfers());
        return perform(easy, settings.read_timeout, settings.stall_bytes, settings.deadline, settings.end_by,
                       stall_text);
    }

    // Runs one request through the system's proxies for its host, trying the next when one cannot
    // be reached, or as configured when the system was not asked.
    CURLcode perform_routed(CURL* easy, Transfer& transfer, std::string& stall_text) const {
        if (transfer.route == nullptr) return perform_in_turn(easy, stall_text);
        HostProxies& route = *transfer.route;
        const std::size_t count = route.candidates.size();
        std::size_t first = 0;
        bool probing = false;
        {
            std::unique_lock lock(route.mutex);
            if (count > 1) {
                route.settled.wait(lock, [&] { return route.confirmed || !route.probing; });
                probing = !route.confirmed;
                route.probing = route.probing || probing;
            }
            first = route.working;
        }
        CURLcode code = CURLE_OK;
        for (std::size_t step = 0; step < count; ++step) {
            const std::size_t index = (first + step) % count;
            const std::string& proxy = route.candidates[index];
            transfer.route_index = index;
            transfer.proxy_label = proxy.empty() ? std::string() : proxy_for_log(proxy) + " from the system settings";
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
            stall_text.clear();
            code = perform_in_turn(easy, stall_text);
            if (!proxy_unreachable(code, proxy, transfer) || step + 1 == count) break;
            const std::string& next = route.candidates[(index + 1) % count];
            log::app().info("system proxy {} for {} cannot be reached ({}), trying {}", mask_proxy_credentials(proxy),
                            route.host, curl_easy_strerror(code),
                            next.empty() ? std::string(platform::kDirect) : mask_proxy_credentials(next));
        }
        if (probing) {
            std::lock_guard lock(route.mutex);
            route.probing = false;
            route.settled.notify_all();
        }
        return code;
    }

    static constexpr std::size_t kLocks = 8;
    ClientSettings settings;
    mutable std::counting_semaphore<> transfers{settings.max_transfers};
    CURLSH* share = nullptr;
    mutable std::array<std::mutex, kLocks> locks;
};

std::string status_text(const HttpHead& head) {
    std::string text = std::to_string(head.status);
    std::string_view reason = head.reason.empty() ? standard_reason(head.status) : std::string_view(head.reason);
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

std::string status_cause(const HttpHead& head) {
    if (head.proxy.empty()) return "the server answered " + status_text(head);
    // A proxy asks for its own credentials, and a gateway's failure is the gateway's: the server
    // behind it may never have been reached.
    if (head.status == 407 || head.status == 502 || head.status == 504)
        return "the proxy " + head.proxy + " answered " + status_text(head);
    return "the server answered " + status_text(head) + ", through the proxy " + head.proxy;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return value;
    return std::nullopt;
}

Result<HttpClient> HttpClient::create(ClientSettings settings) {
    ensure_curl_initialised();
    auto shared = std::make_shared<Shared>(std::move(settings));
    if (shared->share == nullptr) return fail("cannot build the HTTP client");
    return HttpClient(std::move(shared));
}

const ClientSettings& HttpClient::settings() const { return shared_->settings; }

StreamOutcome HttpClient::get_stream(std::string_view url, const Headers& extra, const HeadHandler& on_head,
                                     const PieceHandler& on_piece, Encoding encoding) const {
    if (!is_http_url(url)) return {std::nullopt, fail("unsupported URL " + std::string(url) + ": not http or https")};
    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_piece = &on_piece;
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto easy = shared_->make_easy(url, transfer, error_buffer);
    if (!easy) return {std::nullopt, fail("cannot build the HTTP request")};
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& [name, value] : extra) {
        std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return {std::nullopt, fail("out of memory")};
        list.release();
        list.reset(grown);
    }
    if (list) curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list.get());
    // "" asks for every encoding this libcurl decodes (gzip, deflate, br, zstd) and decodes it.
    if (encoding == Encoding::decode) curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");

    std::string stall_text;
    CURLcode code = shared_->perform_routed(easy.get(), transfer, stall_text);
    if (code == CURLE_OK) {
        if (!transfer.head_delivered) transfer.deliver_head();
        return {transfer.head, {}};
    }
    if (transfer.stopped_by_head) return {transfer.head, {}};
    std::optional<HttpHead> head;
    if (transfer.head_delivered) head = transfer.head;
    if (transfer.piece_error) return {head, fail(*transfer.piece_error)};
    return {head, fail(transfer_error(code, stall_text.empty() ? error_buffer : stall_text.c_str(), transfer))};
}

Result<HttpResponse> HttpClient::get(std::string_view url, const Headers& extra) const {
    HttpResponse response;
    StreamOutcome outcome = get_stream(
        url, extra, [](const HttpHead&) { return true; },
        [&response](std::string_view piece) -> Status {
            response.body.append(piece);
            return {};
        });
    if (!outcome.status) return fail(outcome.status.error());
    response.head = std::move(*outcome.head);
    return response;
}

Result<HttpResponse> HttpClient::post_multipart(std::string_view url, const std::vector<MultipartPart>& parts) const {
    if (!is_http_url(url)) return fail("unsupported URL " + std::string(url) + ": not http or https");
    Transfer transfer;
    HttpResponse response;
    transfer.body = &response.body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto easy = shared_->make_easy(url, transfer, error_buffer);
    if (!easy) return fail("cannot build the HTTP request");
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(easy.get()));
    for (const auto& part : parts) {
        curl_mimepart* field = curl_mime_addpart(mime.get());
        curl_mime_name(field, part.name.c_str());
        curl_mime_data(field, part.data.data(), part.data.size());
        if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
        if (part.content_type) curl_mime_type(field, part.content_type->c_str());
    }
    curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
    std::string stall_text;
    CURLcode code = shared_->perform_routed(easy.get(), transfer, stall_text);
    if (code != CURLE_OK)
        return fail(transfer_error(code, stall_text.empty() ? error_buffer : stall_text.c_str(), transfer));
    if (!transfer.head_delivered) transfer.deliver_head();
    response.head = std::move(transfer.head);
    return response;
}

bool is_http_url(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

std::string mask_proxy_credentials(std::string_view value) {
    const std::size_t scheme_end = value.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = value.find_first_of("/?#", start);
    const std::string_view authority =
        value.substr(start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(value);
    std::string masked(value.substr(0, start + colon + 1));
    masked += "****";
    masked += value.substr(start + at);
    return masked;
}

Result<std::string> parse_proxy(std::string_view value) {
    if (value.empty()) return fail("builder error: empty proxy URL");
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto url = parse_url(text);
    if (!url) return fail("builder error: invalid proxy URL: " + url.error().message);
    const std::string& scheme = url->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
        return fail("builder error: unsupported proxy scheme " + scheme);
    if (!url->host_name() || url->host_name()->empty()) return fail("builder error: proxy URL has no host");
    return url->href();
}

namespace {

// The first of the two variables that is set and valid UTF-8; an empty value counts as set.
std::optional<NamedValue> proxy_variable(const ProxyVariables& variables, std::string_view upper,
                                         std::string_view lower) {
    for (std::string_view name : {upper, lower}) {
        auto it = variables.values.find(name);
        if (it == variables.values.end()) continue;
        if (is_valid_utf8(it->second)) return NamedValue{it->first, it->second};
    }
    return std::nullopt;
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// An address in its bytes (4 or 16), for comparing the forms one address may be written in.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
    const std::string address(without_brackets(text));
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return std::vector<unsigned char>(bytes, bytes + 4);
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return std::vector<unsigned char>(bytes, bytes + 16);
    return std::nullopt;
}

bool same_prefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, unsigned bits) {
    if (a.size() != b.size() || bits > a.size() * 8) return false;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned mask = 0x80u >> (i % 8);
        if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    std::string name = ascii_lower(without_brackets(host));
    while (!name.empty() && name.back() == '.') name.pop_back();
    const auto address = address_bytes(name);
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = ascii_lower(list.substr(start, end - start));
        start = end + 1;
        if (entry == "*") return true;
        if (entry.empty()) continue;
        if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
            const auto network = address_bytes(std::string_view(entry).substr(0, slash));
            unsigned bits = 0;
            const std::string_view length = std::string_view(entry).substr(slash + 1);
            if (address && network &&
                std::from_chars(length.data(), length.data() + length.size(), bits).ec == std::errc() &&
                same_prefix(*address, *network, bits))
                return true;
            continue;
        }
        if (address) {
            if (address_bytes(entry) == address) return true;
            continue;
        }
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (name == entry ||
            (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

ProxyVariables proxy_variables(const Environment& env) {
    ProxyVariables variables;
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
        if (auto value = env(name)) variables.values.emplace(name, std::move(*value));
    return variables;
}

Result<ClientSettings> client_settings(const ProxyVariables& variables,
                                       std::optional<std::chrono::milliseconds> timeout, std::uint64_t stall_bytes,
                                       bool say_proxies) {
    ClientSettings settings;
    settings.stall_bytes = stall_bytes;
    settings.connect_timeout = settings.read_timeout = timeout.value_or(kDefaultTimeout);
    settings.user_agent = kUserAgent;
    settings.variables = variables;
    // Each value serves its own scheme: networks that set both expect https traffic to go
    // through the https proxy too.
    if (auto http = proxy_variable(variables, "HTTP_PROXY", "http_proxy")) {
        if (say_proxies) log::app().info("use http proxy: {}", mask_proxy_credentials(http->value));
        OI_TRY(proxy, parse_proxy(http->value));
        settings.http_proxy = *proxy;
        settings.http_proxy_from = http->name;
    }
    if (auto https = proxy_variable(variables, "HTTPS_PROXY", "https_proxy")) {
        if (say_proxies) log::app().info("use https proxy: {}", mask_proxy_credentials(https->value));
        OI_TRY(proxy, parse_proxy(https->value));
        settings.https_proxy = *proxy;
        settings.https_proxy_from = https->name;
    }
    settings.discover_proxies = !settings.http_proxy && !settings.https_proxy;
    return settings;
}

Result<HttpClient> create_http_client(const ProxyVariables& variables, std::optional<std::chrono::milliseconds> timeout,
                                      std::uint64_t stall_bytes) {
    OI_TRY(settings, client_settings(variables, timeout, stall_bytes));
    return HttpClient::create(std::move(*settings));
}

}  // namespace oi::net
