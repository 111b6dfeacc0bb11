// A TCP forwarder that adds a fixed one-way delay to both directions, for bench/wan.sh: this
// machine's kernel has no netem, so the wide-area link's latency is made here instead.
//
// Every connection accepted on LISTEN is forwarded to TARGET. Each piece read from one side is
// written to the other DELAY_MS after it was read; pieces keep flowing while earlier ones wait,
// so throughput is not cut, only latency added. A connection's request is also held back until
// three one-way delays after its accept, as the handshake would have cost that round trip (plus
// the request's own trip) on a real link: the first byte of a response arrives two round trips
// after connecting, as it would over a WAN.
//
// What this cannot emulate: TCP runs separately on each side of the forwarder, so the senders'
// congestion control and loss recovery see the short hop, not the delayed round trip.
//
// Usage: delay_line LISTEN_ADDR:PORT TARGET_ADDR:PORT DELAY_MS [MAX_QUEUED_KIB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;

bool parse_address(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return false;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the sender has finished
};

// One direction of one connection: a reader thread queues what it reads, a writer thread
// releases it when due. The queue is bounded so a slow receiver holds back the sender through
// TCP's own flow control rather than through this process's memory.
class Direction {
public:
    Direction(int from, int to, Clock::duration delay, Clock::time_point not_before, std::size_t max_queued)
        : from_(from), to_(to), delay_(delay), not_before_(not_before), max_queued_(max_queued) {}

    void read_loop() {
        std::vector<char> buffer(kReadSize);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return queued_ < max_queued_ || stopped_; });
                if (stopped_) return;
            }
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            // An error ends the stream like an orderly close: the other side sees it end after
            // the same delay as the data before it.
            const auto count = n > 0 ? static_cast<std::size_t>(n) : 0;
            Piece piece{std::max(Clock::now() + delay_, not_before_), {buffer.data(), buffer.data() + count}};
            {
                std::lock_guard lock(mutex_);
                queued_ += count;
                pieces_.push_back(std::move(piece));
            }
            ready_.notify_one();
            if (count == 0) return;
        }
    }

    void write_loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !pieces_.empty(); });
            const Clock::time_point due = pieces_.front().due;
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
            Piece piece = std::move(pieces_.front());
            pieces_.pop_front();
            queued_ -= piece.bytes.size();
            lock.unlock();
            room_.notify_one();
            if (piece.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            if (!write_all(piece.bytes)) {
                // The receiver is gone: stop reading from the sender too.
                {
                    std::lock_guard guard(mutex_);
                    stopped_ = true;
                }
                room_.notify_one();
                ::shutdown(from_, SHUT_RD);
                ::shutdown(to_, SHUT_RDWR);
                return;
            }
        }
    }

private:
    bool write_all(const std::vector<char>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(to_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    const int from_;
    const int to_;
    const Clock::duration delay_;
    const Clock::time_point not_before_;
    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Piece> pieces_;
    std::size_t queued_ = 0;
    bool stopped_ = false;
};

// Both sockets stay open until the four threads of the connection are done with them.
struct Connection {
    Connection(int client_fd, int server_fd, Clock::duration delay, Clock::time_point accepted, std::size_t max_queued)
        : client(client_fd),
          server(server_fd),
          upstream(client_fd, server_fd, delay, accepted + 3 * delay, max_queued),
          downstream(server_fd, client_fd, delay, Clock::time_point{}, max_queued) {}
    ~Connection() {
        ::close(client);
        ::close(server);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int client;
    const int server;
    Direction upstream;
    Direction downstream;
};

void serve(int client, Clock::time_point accepted, const sockaddr_in& target, Clock::duration delay,
           std::size_t max_queued) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // Nothing to forward to: the client sees the connection reset, as it would a refusal.
        if (server >= 0) ::close(server);
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
        return;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>(client, server, delay, accepted, max_queued);
    std::thread([connection] { connection->upstream.read_loop(); }).detach();
    std::thread([connection] { connection->upstream.write_loop(); }).detach();
    std::thread([connection] { connection->downstream.read_loop(); }).detach();
    std::thread([connection] { connection->downstream.write_loop(); }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s LISTEN_ADDR:PORT TARGET_ADDR:PORT DELAY_MS [MAX_QUEUED_KIB]\n", argv[0]);
        return 2;
    }
    sockaddr_in listen_at{};
    sockaddr_in target{};
    if (!parse_address(argv[1], listen_at) || !parse_address(argv[2], target)) {
        std::fprintf(stderr, "addresses are IPv4 ADDR:PORT\n");
        return 2;
    }
    const auto delay = std::chrono::milliseconds(std::atol(argv[3]));
    const std::size_t max_queued = (argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 4096) * 1024;
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) != 0 ||
        ::listen(listener, 128) != 0) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
            return 1;
        }
        const Clock::time_point accepted = Clock::now();
        // The upstream connect happens off the accept loop so a slow one never stalls the others.
        std::thread([=] { serve(client, accepted, target, delay, max_queued); }).detach();
    }
}
