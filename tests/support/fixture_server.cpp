/*
 * Runs real HTTP and HTTPS servers and a forward proxy on loopback inside the test process. A
 * listener thread accepts connections and gives each its own thread, which reads requests through
 * a buffered stream, finds a handler by path and writes the answer back, with stalls, small pieces
 * or an early cut where the response asks for them. The proxy uses the same listener and stream,
 * but relays to a loopback origin or tunnels raw bytes after CONNECT. Request logs, routes and
 * counters are shared between those threads under a mutex. Shutdown goes through one pipe that
 * wakes the blocked waits; the threads are joined before the state they use is destroyed.
 */
#include "support/fixture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace oi::test {

namespace {

using Clock = std::chrono::steady_clock;

// Limit for the search in read_through, 1 MiB. It is tested between reads, so the buffer can pass
// it by up to one chunk before the read gives up.
constexpr std::size_t max_head_size = 1 << 20;

// Header names compare without case. The cast matters because tolower is undefined for negative
// char values; views of different length are unequal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Line endings are stripped at the back only, so a line from read_line can be passed in with its
// CRLF still on it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The whole text has to be a number: "12x", an empty string, leading blanks and values too large
// for the type all give nullopt. Callers trim first where blanks are allowed.
template <typename Number>
std::optional<Number> parse_number(std::string_view s, int base = 10) {
    Number value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7f000001U);
    return address;
}

// Asks the kernel for the port, the one way to learn which was picked when the socket was bound to
// port 0.
std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_errno("getsockname");
    return ntohs(address.sin_port);
}

// A socket bound to a loopback port, an ephemeral one for port 0.
int bound_socket(std::uint16_t port, bool listener) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    // A fixed port is served by test after test while connections of the last server linger in
    // TIME_WAIT; those inherit the flag from their listener, and rebinding needs it on both.
    const int one = 1;
    if (listener) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw_errno("bind");
    }
    return fd;
}

// Returns -1 instead of throwing, so that the proxy can turn an unreachable origin into a 502
// answer.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The value stopped also stands for a failed poll, so callers give up in both cases.
enum class Wait { ready, stopped, timeout };

// Waits for `events` on `fd` (none when fd is -1) unless `stop_fd` turns readable first.
Wait wait_for(int fd, short events, int stop_fd, std::optional<std::chrono::milliseconds> timeout) {
    // The deadline is fixed once, so a wait restarted after a signal does not grow longer. Without
    // a timeout it goes unused and poll gets -1, which waits without limit.
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds{0});
    for (;;) {
        int timeout_ms = -1;
        if (timeout) {
            // Rounded up, so 0.4 ms left becomes 1 ms and the wait does not end early. A deadline
            // already past is clamped to 0, which makes poll check once and return.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        // poll skips a negative descriptor and leaves its revents at 0; with fd -1 this becomes a
        // sleep that a stop can interrupt.
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        // Tested before readiness, so a stop wins when both descriptors have something to report.
        if (rc < 0 || fds[1].revents != 0) return Wait::stopped;
        // Ready can also mean a hangup or error on fd; the read or write that follows finds out
        // which.
        return rc == 0 ? Wait::timeout : Wait::ready;
    }
}

// One self-signed certificate for 127.0.0.1 and localhost per test run, written where clients can
// trust it as their CA.
class TlsIdentity {
public:
    TlsIdentity() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* certificate = X509_new();
        // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
        // extensions added below.
        X509_set_version(certificate, 2);
        // With the process id as serial number, certificates of test processes running side by
        // side differ.
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(::getpid()));
        // Valid from one hour ago until 30 days from now, which tolerates a clock that is slightly
        // off.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same name and the key signs its own certificate. With CA:TRUE
        // below, a client can therefore load this one certificate as the CA that vouches for the
        // server.
        X509_set_issuer_name(certificate, name);
        for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                         std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing has to come after the other certificate fields are set, because the signature
        // covers them.
        X509_sign(certificate, key, EVP_sha256());

        context_ = SSL_CTX_new(TLS_server_method());
        const bool usable =
            SSL_CTX_use_certificate(context_, certificate) == 1 && SSL_CTX_use_PrivateKey(context_, key) == 1;
        // The process id in the name keeps parallel test processes from overwriting or deleting
        // each other's CA file.
        ca_file_ = (std::filesystem::temp_directory_path() / ("oi-fixture-ca-" + std::to_string(::getpid()) + ".pem"))
                       .string();
        FILE* file = std::fopen(ca_file_.c_str(), "w");
        const bool written = file != nullptr && PEM_write_X509(file, certificate) == 1;
        if (file != nullptr) std::fclose(file);
        // The context holds its own references to the certificate and key, so the local ones can
        // be released here.
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (!usable || !written) throw std::runtime_error("cannot set up the fixture's TLS certificate");
    }

    ~TlsIdentity() {
        SSL_CTX_free(context_);
        std::remove(ca_file_.c_str());
    }

    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    SSL_CTX* context() const { return context_; }
    const std::string& ca_file() const { return ca_file_; }

    // Built on the first call, which the first https server makes, and shared by later ones.
    // Initialisation of a local static is thread-safe, and its destructor removes the CA file at
    // normal process exit.
    static const TlsIdentity& get() {
        static const TlsIdentity identity;
        return identity;
    }

private:
    SSL_CTX* context_ = nullptr;
    std::string ca_file_;
};

}  // namespace

namespace detail {

// One side of a connection, in the clear or in TLS: buffered reads, and waits that all end when
// the owner stops.
class Stream {
public:
    // Takes ownership of fd and closes it in the destructor. stop_fd is borrowed from the listener
    // and must stay open for as long as the stream lives.
    Stream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    ~Stream() {
        if (ssl_ != nullptr) {
            // The closing alert may be sent only after a finished handshake; OpenSSL treats an
            // earlier SSL_shutdown as an error. The peer's own alert is not waited for.
            if (SSL_is_init_finished(ssl_) == 1) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd() const { return fd_; }
    int stop_fd() const { return stop_fd_; }

    // Has to run before the first read or write of a TLS connection: once ssl_ is set, the other
    // methods take their TLS branch. False means that the handshake failed or a stop came.
    bool accept_tls(SSL_CTX* context) {
        ssl_ = SSL_new(context);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
        // OpenSSL has to see "would block" rather than block, or a stop could not interrupt it.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return io([this](short& want) { return tls_result(SSL_accept(ssl_), want); }) > 0;
    }

    // Running into the timeout is the success case here; false means the owner stopped. A zero or
    // negative duration returns true at once, without looking at the stop descriptor.
    bool pause(std::chrono::milliseconds duration) const {
        return duration.count() <= 0 || wait_for(-1, 0, stop_fd_, duration) == Wait::timeout;
    }

    bool send_all(std::string_view data) const {
        while (!data.empty()) {
            // One call may take just part of the data, so the loop goes on with the rest. While
            // OpenSSL asks to wait, io repeats the call with the same pointer and length, as
            // SSL_write requires, because data moves on only after a success.
            const long sent = io([&](short& want) -> long {
                if (ssl_ != nullptr) return tls_result(SSL_write(ssl_, data.data(), io_size(data.size())), want);
                // MSG_NOSIGNAL turns a vanished client into an error return instead of SIGPIPE,
                // and MSG_DONTWAIT keeps the call from blocking where a stop could not reach it.
                return plain_result(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT), POLLOUT, want);
            });
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Up to and including the blank line; nullopt on close, stop or an oversized head.
    std::optional<std::string> read_head() { return read_through("\r\n\r\n"); }
    std::optional<std::string> read_line() { return read_through("\r\n"); }

    // Bytes beyond count stay in the buffer, where the next read finds them; they may already
    // belong to the following request.
    std::optional<std::string> read_exact(std::size_t count) {
        while (buffer_.size() < count)
            if (!fill()) return std::nullopt;
        return take(count);
    }

    // Hands over bytes that arrived behind the last parsed part. The proxy needs this after
    // CONNECT, when a client has sent tunnel data together with its head.
    std::string take_buffered() { return take(buffer_.size()); }

    // Whatever is buffered or arrives next; "" once the peer has closed.
    std::string read_some() {
        // The result of fill is ignored on purpose of the return value: an error or a stop also
        // leaves the buffer empty and gives "", which callers take as the end.
        if (buffer_.empty()) fill();
        return take_buffered();
    }

private:
    // OpenSSL takes lengths as int. A larger body is cut to INT_MAX here and the loop in send_all
    // sends the remainder.
    static int io_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

    // Repeats `attempt` while it asks (through `want`) to wait for the socket; -1 once stopped.
    template <typename Attempt>
    long io(Attempt attempt) const {
        // Tries first and waits afterwards. TLS needs that order, since decrypted bytes can sit
        // inside the SSL object while the socket has nothing to report. The wait has no time
        // limit, so an idle connection lasts until the peer acts or the owner stops.
        for (;;) {
            short want = 0;
            const long result = attempt(want);
            if (want == 0) return result;
            if (wait_for(fd_, want, stop_fd_, std::nullopt) != Wait::ready) return -1;
        }
    }

    // A TLS read may have to wait for writing and a write for reading, so the event to wait for
    // comes from OpenSSL. Other failures and a clean close give 0 with want unset, which ends io.
    long tls_result(int result, short& want) const {
        if (result > 0) return result;
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) want = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        return 0;
    }

    // An interrupted call is handled like one that would block: poll runs again and then the
    // attempt is repeated. A result of 0 from recv, the peer's close, passes through unchanged.
    static long plain_result(ssize_t result, short event, short& want) {
        if (result < 0 && (errno == EAGAIN || errno == EINTR)) want = event;
        return result;
    }

    std::optional<std::string> read_through(std::string_view end) {
        // Marks where the next search starts, so that a long head arriving in small pieces is not
        // scanned from the beginning after each read.
        std::size_t searched = 0;
        for (;;) {
            if (const auto at = buffer_.find(end, searched); at != std::string::npos) return take(at + end.size());
            if (buffer_.size() > max_head_size) return std::nullopt;
            // Steps back by one byte less than the terminator, which may be split across two
            // reads. With 20 bytes buffered and a 4-byte terminator the search resumes at 17, so a
            // "\r\n\r" at the end is still found once its last "\n" arrives.
            searched = buffer_.size() < end.size() ? 0 : buffer_.size() - end.size() + 1;
            if (!fill()) return std::nullopt;
        }
    }

    std::string take(std::size_t count) {
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return out;
    }

    // Adds up to 16 KiB to the buffer. Close, error and stop all give false; callers do not tell
    // them apart.
    bool fill() {
        char chunk[16384];
        const long got = io([&](short& want) -> long {
            if (ssl_ != nullptr) return tls_result(SSL_read(ssl_, chunk, io_size(sizeof chunk)), want);
            return plain_result(::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT), POLLIN, want);
        });
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_;
    int stop_fd_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// Accepts loopback connections and serves each on its own thread until stop().
class Listener {
public:
    using Serve = std::function<void(Stream&)>;

    // The port is bound in the initialiser list, and the thread starts last, when the pipe, the
    // port and the other members it uses are ready. A null tls means plain connections.
    Listener(Serve serve, SSL_CTX* tls, std::uint16_t port = 0)
        : serve_(std::move(serve)), tls_(tls), listen_fd_(bound_socket(port, true)) {
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
            // Closing descriptors may overwrite errno, so it is kept for the exception.
            const int error = errno;
            close_all();
            errno = error;
            throw_errno("listen");
        }
        port_ = bound_port(listen_fd_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Listener() {
        stop();
        close_all();
    }

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

    // Wakes the threads through the pipe, then joins the acceptor before the workers, since the
    // acceptor may still be adding to the list. It must not be called from a connection's thread,
    // which would then join itself. A handler still running is waited for.
    void stop() {
        // Makes a second call harmless: the servers' Impl destructors call stop() and the
        // listener's destructor calls it again.
        if (!acceptor_.joinable()) return;
        // Never drained, so the pipe stays readable and every wait_for of every thread returns.
        const char byte = 0;
        while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        acceptor_.join();
        for (auto& worker : workers_) worker.thread.join();
        workers_.clear();
    }

private:
    struct Worker {
        std::thread thread;
        // Shared between the list entry and the thread, because a short connection can finish and
        // set the flag before its entry is in the list.
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_loop() {
        // OpenSSL writes with write(), which raises SIGPIPE when a client has gone; the connection
        // threads inherit this mask, so they get EPIPE instead of killing the test run.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        while (wait_for(listen_fd_, POLLIN, stop_pipe_[0], std::nullopt) == Wait::ready) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, for example of a client that has already gone, costs only that
            // connection; the loop waits for the next one.
            if (fd < 0) continue;
            // Slow bodies must leave in the pieces the test asked for, not coalesced.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Finished threads are collected whenever a new connection comes in, so a long test
            // does not pile them up. Their flag is set as the last step, so the join hardly waits.
            // Those left over are joined in stop().
            std::erase_if(workers_, [](Worker& worker) {
                if (!worker.done->load()) return false;
                worker.thread.join();
                return true;
            });
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([this, fd, done] {
                {
                    // The inner block destroys the stream, and so closes the socket, before the
                    // thread reports itself done.
                    Stream stream(fd, stop_pipe_[0]);
                    if (tls_ == nullptr || stream.accept_tls(tls_)) serve_(stream);
                }
                done->store(true);
            });
            workers_.push_back({std::move(thread), std::move(done)});
        }
    }

    // May run only while no thread uses these descriptors: after stop(), or in the constructor
    // before the acceptor starts. A pipe that was not created still holds -1 and is skipped.
    void close_all() {
        for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
            if (fd >= 0) ::close(fd);
    }

    Serve serve_;
    // Borrowed, not freed here; null for a listener without TLS.
    SSL_CTX* tls_;
    int listen_fd_;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::list<Worker> workers_;  // only the acceptor touches it until stop() has joined the acceptor
    std::thread acceptor_;
};

}  // namespace detail

namespace {

using detail::Stream;

// Expects a head as read_head returns it, with the blank line at its end, so each search for CRLF
// succeeds. "GET /a?b=1 HTTP/1.1" is split at its first and last space into method, target and
// version.
bool parse_head(std::string_view head, FixtureRequest& request) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    // No space, or just one, means that a part of the request line is missing.
    if (first_space == std::string_view::npos || first_space == last_space) return false;
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, last_space - first_space - 1);
    request.version = line.substr(last_space + 1);
    head.remove_prefix(line_end + 2);
    while (!head.empty() && !head.starts_with("\r\n")) {
        const auto end = head.find("\r\n");
        const std::string_view field = head.substr(0, end);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) return false;
        request.headers.emplace_back(trim(field.substr(0, colon)), trim(field.substr(colon + 1)));
        head.remove_prefix(end + 2);
    }
    return true;
}

// Collects the decoded chunks in body, without sizes or line ends. False means a malformed size or
// a connection that ended too soon.
bool read_chunked(Stream& stream, std::string& body) {
    for (;;) {
        const auto line = stream.read_line();
        if (!line) return false;
        std::string_view size_text = trim(*line);
        // Cuts off a chunk extension: "1a;name=x" becomes "1a", read as hexadecimal, so 26 bytes.
        size_text = size_text.substr(0, size_text.find(';'));
        const auto size = parse_number<std::size_t>(size_text, 16);
        if (!size) return false;
        if (*size == 0) break;
        // The 2 extra bytes are the CRLF that closes the chunk's data. Left unread, they would be
        // taken for the next size line; the append below leaves them out.
        const auto data = stream.read_exact(*size + 2);
        if (!data) return false;
        body.append(*data, 0, *size);
    }
    for (;;) {  // trailer fields up to the blank line
        const auto line = stream.read_line();
        if (!line) return false;
        // Trailer fields are discarded but have to be read, or the next request on this connection
        // would start in the middle of them.
        if (*line == "\r\n") return true;
    }
}

bool read_body(Stream& stream, FixtureRequest& request) {
    // Chunked encoding takes precedence over Content-Length. A request with neither has no body,
    // while a length that is not a number ends the connection.
    if (request.header("Transfer-Encoding").find("chunked") != std::string::npos)
        return read_chunked(stream, request.body);
    const std::string length_text = request.header("Content-Length");
    if (length_text.empty()) return true;
    const auto length = parse_number<std::size_t>(length_text);
    if (!length) return false;
    auto body = stream.read_exact(*length);
    if (!body) return false;
    request.body = std::move(*body);
    return true;
}

// Reads the head and body of the next request; nullopt once the connection is over.
std::optional<FixtureRequest> read_request(Stream& stream) {
    const auto head = stream.read_head();
    if (!head) return std::nullopt;
    FixtureRequest request;
    if (!parse_head(*head, request)) {
        // After a malformed head there is no telling where the next request begins, so the
        // connection ends with this answer.
        stream.send_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return std::nullopt;
    }
    // libcurl waits up to a second for this before sending a large body.
    if (iequals(request.header("Expect"), "100-continue") && !stream.send_all("HTTP/1.1 100 Continue\r\n\r\n"))
        return std::nullopt;
    if (!read_body(stream, request)) return std::nullopt;
    return request;
}

std::string reason_phrase(int status) {
    static const std::map<int, std::string> phrases = {{200, "OK"},
                                                       {204, "No Content"},
                                                       {206, "Partial Content"},
                                                       {301, "Moved Permanently"},
                                                       {302, "Found"},
                                                       {303, "See Other"},
                                                       {304, "Not Modified"},
                                                       {307, "Temporary Redirect"},
                                                       {308, "Permanent Redirect"},
                                                       {400, "Bad Request"},
                                                       {401, "Unauthorized"},
                                                       {403, "Forbidden"},
                                                       {404, "Not Found"},
                                                       {407, "Proxy Authentication Required"},
                                                       {416, "Range Not Satisfiable"},
                                                       {500, "Internal Server Error"},
                                                       {502, "Bad Gateway"},
                                                       {503, "Service Unavailable"}};
    const auto it = phrases.find(status);
    // HTTP clients go by the number, so a status outside the table gets a placeholder text.
    return it == phrases.end() ? "Status" : it->second;
}

// Returns whether the connection may carry another request.
bool send_response(const Stream& stream, const FixtureRequest& request, const FixtureResponse& response) {
    const bool client_closes = iequals(request.header("Connection"), "close") || request.version == "HTTP/1.0";
    // Without an announced length the client recognises the end of the body by the close, and a
    // dropped body has to end in one. A client that asked for the close or speaks HTTP/1.0 gets it
    // too.
    const bool close = response.close || !response.content_length || response.drop_after || client_closes;
    // With no offset given, the stall comes before the first byte of the head; otherwise the body
    // loop below applies it.
    if (!response.stall_after && !stream.pause(response.stall)) return false;

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + ' ' +
                       (response.reason.empty() ? reason_phrase(response.status) : response.reason) + "\r\n";
    bool length_given = false;
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
        // A length set by the handler replaces the computed one, so a test can announce a size
        // that differs from the body.
        length_given = length_given || iequals(name, "Content-Length");
    }
    if (response.content_length && !length_given)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!stream.send_all(head)) return false;
    // HEAD gets the same head as GET, length included, but no body.
    if (request.method == "HEAD") return !close;

    const std::string_view body = response.body;
    // The head has already announced the full length, so a client sees a body cut at drop_after as
    // incomplete. A cut beyond the body's end has no effect.
    const std::size_t end = std::min(body.size(), response.drop_after.value_or(body.size()));
    bool stall_pending = response.stall_after.has_value();
    const std::size_t stall_at = response.stall_after.value_or(0);
    std::size_t sent = 0;
    // Example with 10 bytes, piece_size 4 and stall_after 6: 4 bytes go out, then 2, because the
    // piece is shortened to end at the stall, then the stall, then the last 4. The piece delay
    // comes before each piece but the first.
    for (;;) {
        // Stands before the end test, so a stall placed exactly at the end still happens after the
        // last byte. One placed further out does not happen.
        if (stall_pending && sent >= stall_at) {
            stall_pending = false;
            if (!stream.pause(response.stall)) return false;
        }
        if (sent >= end) break;
        std::size_t count = end - sent;
        if (response.piece_size != 0) {
            count = std::min(count, response.piece_size);
            if (sent != 0 && !stream.pause(response.piece_delay)) return false;
        }
        if (stall_pending) count = std::min(count, stall_at - sent);
        if (!stream.send_all(body.substr(sent, count))) return false;
        sent += count;
    }
    // False makes serve return, which destroys the stream and closes the connection.
    return !close;
}

FixtureResponse plain(int status, std::string body) {
    FixtureResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(body);
    return response;
}

// Parses "bytes=a-b", "bytes=a-" and "bytes=-n" into [first, last]; nullopt when it should be
// ignored, {1, 0} when it cannot be satisfied.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view range, std::size_t total) {
    // Several ranges in one header are not supported; like other forms that are ignored, they lead
    // to the whole file.
    if (!range.starts_with("bytes=") || range.find(',') != std::string_view::npos) return std::nullopt;
    range.remove_prefix(6);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_number<std::size_t>(trim(range.substr(0, dash)));
    const auto last = parse_number<std::size_t>(trim(range.substr(dash + 1)));
    const std::pair<std::size_t, std::size_t> unsatisfiable{1, 0};
    // Nothing before the dash counts from the end: "bytes=-5" of 100 bytes gives 95 to 99. A count
    // larger than the file gives the whole file.
    if (!first) {
        if (!last) return std::nullopt;
        if (*last == 0 || total == 0) return unsatisfiable;
        return std::pair{total - std::min(*last, total), total - 1};
    }
    // A reversed range such as "9-3" is ignored rather than answered with 416.
    if (last && *last < *first) return std::nullopt;
    // Also catches an empty file, so total - 1 below cannot wrap around.
    if (*first >= total) return unsatisfiable;
    // Both ends are inclusive and the last is limited to the file: "90-200" of 100 bytes gives 90
    // to 99, and "90-" gives the same.
    return std::pair{*first, std::min(last.value_or(total - 1), total - 1)};
}

}  // namespace

// Returns the first header of that name. A missing header and an empty one both give "", so
// callers cannot tell them apart.
std::string FixtureRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

// Without a "?" find gives npos and the whole target is the path. Routes and counters use this
// form, so requests that differ only in their query share one route.
std::string FixtureRequest::path() const { return target.substr(0, target.find('?')); }

FixtureResponse file_response(const FixtureRequest& request, std::string_view bytes, bool ranges) {
    FixtureResponse response;
    // With ranges switched off the Range header is ignored and Accept-Ranges is left out, as from
    // a server that cannot resume.
    const auto range = ranges ? parse_range(request.header("Range"), bytes.size()) : std::nullopt;
    if (ranges) response.headers.emplace_back("Accept-Ranges", "bytes");
    if (!range) {
        response.body = bytes;
        return response;
    }
    const auto total = std::to_string(bytes.size());
    if (range->first > range->second) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + total);
        return response;
    }
    response.status = 206;
    response.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(range->first) + '-' + std::to_string(range->second) + '/' + total);
    // The + 1 is there because the last position is included: 0 to 9 are 10 bytes.
    response.body = bytes.substr(range->first, range->second - range->first + 1);
    return response;
}

struct FixtureServer::Impl {
    // Guards the routes, the request log and both counters, which connection threads and the
    // test's own thread use at the same time.
    mutable std::mutex mutex;
    std::map<std::string, FixtureHandler, std::less<>> routes;
    std::vector<FixtureRequest> requests;
    std::map<std::string, int, std::less<>> path_counts;
    int connections = 0;
    // Null for plain http. It has to be declared before the listener, whose initialiser reads it.
    const TlsIdentity* tls;
    // Last, so that it stops (joining every connection) before the state above goes away.
    detail::Listener listener;

    Impl(const TlsIdentity* identity, std::uint16_t port)
        : tls(identity), listener([this](Stream& stream) { serve(stream); }, tls ? tls->context() : nullptr, port) {}
    ~Impl() { listener.stop(); }

    void serve(Stream& stream) {
        int connection = 0;
        {
            std::lock_guard lock(mutex);
            // Connections count from 1. The number is stored in each request, so a test can see
            // which requests shared a connection.
            connection = ++connections;
        }
        while (auto request = read_request(stream)) {
            FixtureHandler handler;
            {
                std::lock_guard lock(mutex);
                request->connection = connection;
                // Numbered from 1 in order of arrival over all connections, while path_number
                // counts per path. Both are assigned and the request logged before the handler
                // runs, so unrouted requests are recorded too.
                request->number = static_cast<int>(requests.size()) + 1;
                request->path_number = ++path_counts[request->path()];
                requests.push_back(*request);
                // The handler is copied under the lock and runs after it is released. A slow one
                // therefore does not hold up other connections, it may call route() or requests()
                // without a deadlock, and replacing the route does not affect a call in progress.
                if (const auto it = routes.find(request->path()); it != routes.end()) handler = it->second;
            }
            FixtureResponse response;
            try {
                response = handler ? handler(*request) : plain(404, "no route for " + request->path() + "\n");
            } catch (const std::exception& e) {
                // An exception that left the thread would end the whole test process; as a 500
                // answer its text reaches the client instead.
                response = plain(500, std::string("handler threw: ") + e.what() + "\n");
            }
            if (!send_response(stream, *request, response)) return;
        }
    }
};

// The shared certificate is created only when a server asks for https, so plain servers need no CA
// file.
FixtureServer::FixtureServer(FixtureScheme scheme, std::uint16_t port)
    : impl_(std::make_unique<Impl>(scheme == FixtureScheme::https ? &TlsIdentity::get() : nullptr, port)) {}

FixtureServer::~FixtureServer() = default;

std::uint16_t FixtureServer::port() const { return impl_->listener.port(); }

// The path is appended as it is and has to bring its own leading slash.
std::string FixtureServer::url(std::string_view path) const {
    return (impl_->tls ? "https" : "http") + ("://127.0.0.1:" + std::to_string(port())) + std::string(path);
}

std::string FixtureServer::ca_file() const { return impl_->tls ? impl_->tls->ca_file() : ""; }

// Replaces an earlier handler for the same path and may be called while the server runs; requests
// looked up afterwards get the new one.
void FixtureServer::route(std::string path, FixtureHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

void FixtureServer::serve_file(std::string path, std::string bytes, FileOptions options) {
    // The handler owns the bytes and options, so the caller need not keep them alive.
    route(std::move(path), [bytes = std::move(bytes), options = std::move(options)](const FixtureRequest& request) {
        // An If-Range that names none of the file's validators gets the whole file, as from a
        // server whose file changed.
        bool ranges = options.ranges;
        // The value must equal the file's ETag or Last-Modified exactly. With an ETag of "v1", an
        // If-Range of "v1" keeps the range and "v2" gets the full body.
        if (const std::string if_range = request.header("If-Range"); !if_range.empty()) {
            bool current = false;
            for (const auto& [name, value] : options.headers)
                current |= (iequals(name, "ETag") || iequals(name, "Last-Modified")) && value == if_range;
            ranges = ranges && current;
        }
        FixtureResponse response = file_response(request, bytes, ranges);
        response.headers.insert(response.headers.end(), options.headers.begin(), options.headers.end());
        response.content_length = options.content_length;
        response.piece_size = options.piece_size;
        response.piece_delay = options.piece_delay;
        // Keyed by the count of requests for this path, from 1 and HEAD included. An entry of 1
        // with the value 100 cuts the first response after 100 body bytes and leaves the second
        // whole.
        if (const auto it = options.drop_after.find(request.path_number); it != options.drop_after.end())
            response.drop_after = it->second;
        if (const auto it = options.stall.find(request.path_number); it != options.stall.end())
            response.stall = it->second;
        return response;
    });
}

// With from "/r" and 3 hops, /r/0 leads to /r/1, that to /r/2, and that to final_path. A client
// has to start at "/r/0", since "/r" itself gets no route; 0 hops register nothing.
void FixtureServer::redirect_chain(const std::string& from, int hops, const std::string& final_path) {
    for (int hop = 0; hop < hops; ++hop) {
        const std::string next = hop + 1 < hops ? from + '/' + std::to_string(hop + 1) : final_path;
        route(from + '/' + std::to_string(hop), [location = url(next)](const FixtureRequest&) {
            FixtureResponse response = plain(302, "");
            response.headers.emplace_back("Location", location);
            return response;
        });
    }
}

// Returns a copy made under the lock, so a test can go through it while requests keep arriving.
std::vector<FixtureRequest> FixtureServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<FixtureRequest> FixtureServer::requests_for(std::string_view path) const {
    std::vector<FixtureRequest> out;
    // requests() gave a copy of the log, so matching entries can be moved out of it without
    // touching the server's own.
    for (auto& request : requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

namespace {

// "127.0.0.1:PORT" or "localhost:PORT" (an http default port is not worth supporting here).
std::optional<std::uint16_t> loopback_port(std::string_view authority) {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = authority.substr(0, colon);
    // Other hosts give nullopt and end as a 502, so the proxy connects to nothing but this
    // machine.
    if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
    return parse_number<std::uint16_t>(authority.substr(colon + 1));
}

// Fields that concern one connection and are not passed on to the origin. The lengths are among
// them because the body was already decoded and forward states its size anew; Expect is, because
// read_request has answered it.
bool hop_by_hop(std::string_view name) {
    for (const std::string_view hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                                       "Transfer-Encoding", "Content-Length", "Expect", "TE", "Upgrade"})
        if (iequals(name, hop)) return true;
    return false;
}

// The origin's response head, made to close the client's connection after the body: the proxy
// opens one origin connection per request and relays until the origin closes.
std::string closing_head(std::string_view head) {
    std::string out;
    while (!head.empty() && !head.starts_with("\r\n")) {
        // The + 2 keeps the line's CRLF with it. The status line passes through like a header, as
        // do the length and encoding fields, because the body is relayed in the form the origin
        // sent it.
        const auto end = head.find("\r\n") + 2;
        const auto line = head.substr(0, end);
        const auto name = line.substr(0, line.find(':'));
        if (!iequals(name, "Connection") && !iequals(name, "Keep-Alive") && !iequals(name, "Proxy-Connection"))
            out += line;
        head.remove_prefix(end);
    }
    return out + "Connection: close\r\n\r\n";
}

void tunnel(Stream& client, Stream& origin) {
    for (;;) {
        // Polls the sockets directly, which works only while both streams' buffers are empty. The
        // caller drains the client's first, and read_some empties what it reads.
        pollfd fds[3] = {{client.fd(), POLLIN, 0}, {origin.fd(), POLLIN, 0}, {client.stop_fd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents != 0) return;
        for (int side = 0; side < 2; ++side) {
            // A hangup also sets revents; read_some then returns "" and the tunnel ends for both
            // directions.
            if (fds[side].revents == 0) continue;
            Stream& from = side == 0 ? client : origin;
            const std::string data = from.read_some();
            if (data.empty() || !(side == 0 ? origin : client).send_all(data)) return;
        }
    }
}

}  // namespace

struct FixtureProxy::Impl {
    mutable std::mutex mutex;
    std::vector<FixtureRequest> requests;
    // Empty lets every request in; otherwise the Proxy-Authorization value has to match exactly.
    std::optional<std::string> required_authorization;
    // The proxy itself speaks plain HTTP; TLS to an origin passes through the tunnel untouched.
    // Declared last because its thread may use the members above at once.
    detail::Listener listener{[this](Stream& stream) { serve(stream); }, nullptr};

    ~Impl() { listener.stop(); }

    // Records the request; false when it lacks the required authorization.
    bool admit(FixtureRequest request) {
        std::lock_guard lock(mutex);
        request.number = static_cast<int>(requests.size()) + 1;
        const bool admitted =
            !required_authorization || request.header("Proxy-Authorization") == *required_authorization;
        // Refused requests are logged as well, so a test can see the attempt without credentials.
        // The header is checked before this move empties the request.
        requests.push_back(std::move(request));
        return admitted;
    }

    void serve(Stream& client) {
        while (auto request = read_request(client)) {
            if (!admit(*request)) {
                // The connection stays open after a 407, so the client can repeat the request with
                // credentials on it.
                if (!client.send_all("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     "Proxy-Authenticate: Basic realm=\"fixture\"\r\nContent-Length: 0\r\n\r\n"))
                    return;
                continue;
            }
            const bool connect = request->method == "CONNECT";
            std::string_view authority = request->target;
            if (!connect) {
                // Any other form of target leaves the authority empty, which yields no port and so
                // the 502 below. The min in the next step keeps the removal within the emptied
                // view.
                if (!authority.starts_with("http://")) authority = {};
                authority.remove_prefix(std::min<std::size_t>(7, authority.size()));
                authority = authority.substr(0, authority.find('/'));
            }
            const auto port = loopback_port(authority);
            const int fd = port ? connect_loopback(*port) : -1;
            if (fd < 0) {
                client.send_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            // Takes over fd and shares the client's stop descriptor, so one stop ends the waits on
            // both sides.
            Stream origin(fd, client.stop_fd());
            if (connect) {
                // The client must see the 200 before any tunnel data, and bytes it sent early must
                // reach the origin before newer ones. An empty buffer counts as sent.
                if (client.send_all("HTTP/1.1 200 Connection established\r\n\r\n") &&
                    origin.send_all(client.take_buffered()))
                    tunnel(client, origin);
                return;
            }
            forward(client, origin, *request, authority.size() + 7);
            return;
        }
    }

    static void forward(Stream& client, Stream& origin, const FixtureRequest& request, std::size_t prefix) {
        std::string path = request.target.substr(prefix);
        if (path.empty()) path = "/";
        std::string out = request.method + ' ' + path + ' ' + request.version + "\r\n";
        for (const auto& [name, value] : request.headers)
            if (!hop_by_hop(name)) out += name + ": " + value + "\r\n";
        out += "Connection: close\r\n";
        // An empty body keeps its "Content-Length: 0" if the client sent a length; a chunked body
        // gets the length of its decoded bytes.
        if (!request.body.empty() || !request.header("Content-Length").empty())
            out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
        out += "\r\n" + request.body;
        if (!origin.send_all(out)) return;
        const auto head = origin.read_head();
        if (!head || !client.send_all(closing_head(*head))) return;
        // Body bytes that arrived together with the head are still in the stream's buffer and go
        // out first. The loop ends when the origin closes, which the "Connection: close" above
        // asks for.
        for (std::string data = origin.read_some(); !data.empty(); data = origin.read_some())
            if (!client.send_all(data)) return;
    }
};

FixtureProxy::FixtureProxy() : impl_(std::make_unique<Impl>()) {}

FixtureProxy::~FixtureProxy() = default;

std::uint16_t FixtureProxy::port() const { return impl_->listener.port(); }

std::string FixtureProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Takes the complete header value, scheme included, and applies to requests admitted from then on.
void FixtureProxy::require_authorization(std::string value) {
    std::lock_guard lock(impl_->mutex);
    impl_->required_authorization = std::move(value);
}

std::vector<FixtureRequest> FixtureProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::uint16_t refused_port() {
    // The socket is bound but does not listen, so connections to its port are refused. Its
    // descriptor stays open until the process ends, which keeps another program from being given
    // the port; the static makes later calls return the same one.
    static const std::uint16_t port = bound_port(bound_socket(0, false));
    return port;
}

std::string refused_base() { return "http://127.0.0.1:" + std::to_string(refused_port()); }

}  // namespace oi::test
