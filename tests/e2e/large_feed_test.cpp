// The real installer binary against feeds that used to outgrow the process: a thousand components
// under a small open-file limit, and the cache that dead installers leave behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "app/install_run.h"
#include "core/file_lock.h"
#include "e2e_product.h"
#include "net/http_client.h"
#include "transfer/digest.h"

namespace {

using namespace e2e;
using ::testing::HasSubstr;

// A loopback relay in front of a server that counts the connections open through it at once:
// what the server side of the installer's connections sees, idle kept-alive ones included.
class CountingRelay {
public:
    explicit CountingRelay(std::uint16_t upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 512) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot start the relay");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int most_open() const { return most_open_.load(); }
    int accepted() const { return accepted_.load(); }

private:
    struct Pair {
        int client;
        int server;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }
    // Moves what `from` has to `to`; false once either side is done.
    static bool pump(int from, int to) {
        char buffer[64 * 1024];
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        return got > 0 && write_all(to, buffer, static_cast<std::size_t>(got));
    }
    void run() {
        std::vector<Pair> pairs;
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Pair& pair : pairs) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const short from_client = fds[2 + 2 * i].revents, from_server = fds[3 + 2 * i].revents;
                bool open = true;
                if (from_client != 0) open = pump(pairs[i].client, pairs[i].server);
                if (open && from_server != 0) open = pump(pairs[i].server, pairs[i].client);
                if (open) {
                    kept.push_back(pairs[i]);
                } else {
                    ::close(pairs[i].client);
                    ::close(pairs[i].server);
                }
            }
            pairs = std::move(kept);
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address = loopback(upstream_);
                    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                        ::close(client);
                        if (server >= 0) ::close(server);
                    } else {
                        pairs.push_back({client, server});
                        ++accepted_;
                        most_open_ = std::max(most_open_.load(), static_cast<int>(pairs.size()));
                    }
                }
            }
        }
        for (const Pair& pair : pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
    }

    std::uint16_t upstream_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> most_open_{0};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A ZIP archive of one stored file, `folder`/id.txt holding `folder`: each component brings a
// folder of its own name, and thousands are made without running a packer thousands of times.
std::string zip_of_one_file(const std::string& folder) {
    const std::string name = folder + "/id.txt";
    const std::string& data = folder;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string out;
    auto u16 = [&out](std::uint32_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    const std::uint32_t kDosDate = (1 << 5) | 1;  // 1980-01-01
    u32(0x04034b50);
    u16(10), u16(0), u16(0), u16(0), u16(kDosDate), u32(crc), u32(size), u32(size), u16(name_size), u16(0);
    out += name + data;
    const auto directory = static_cast<std::uint32_t>(out.size());
    u32(0x02014b50);
    u16(20), u16(10), u16(0), u16(0), u16(0), u16(kDosDate), u32(crc), u32(size), u32(size), u16(name_size);
    u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
    out += name;
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
    u32(0x06054b50);
    u16(0), u16(0), u16(1), u16(1), u32(directory_size), u32(directory), u16(0);
    return out;
}

// The installer started directly (fork and exec), so the test knows its process and can set its
// limits first; output goes to files.
struct Started {
    pid_t pid = -1;
    fs::path out, err;
};

Started start_installer(const E2E& e, const std::string& feed_url, const std::string& tag,
                        std::optional<rlim_t> max_open_files = std::nullopt) {
    Started started{-1, e.home / (tag + ".out"), e.home / (tag + ".err")};
    const std::vector<std::string> words = {OI_INSTALLER_BINARY, "--headless", "--feed-url", feed_url};
    const std::vector<std::string> env = {
        "HOME=" + e.home.path().string(), "PATH=" + (e.home / "bin").string() + ":/usr/bin:/bin",
        "INSTALLER_CONFIG_URL=" + e.config_base, "INSTALLER_REPORT_URL=" + e.report_base};
    std::vector<char*> argv, envp;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string out = started.out.string(), err = started.err.string();
    started.pid = ::fork();
    if (started.pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
        // Descriptors the test process happens to have open must not count against the limit.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        if (max_open_files) {
            const rlimit limit{*max_open_files, *max_open_files};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return started;
}

struct Peaks {
    int threads = 0;
    int descriptors = 0;
};

// Waits for the installer to end, sampling its threads and open descriptors all along. A sample
// can only miss a peak, never invent one, so the figures are lower bounds of the true peaks.
int wait_sampling(pid_t pid, Peaks& peaks) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(proc / "status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Threads:")) peaks.threads = std::max(peaks.threads, std::stoi(line.substr(8)));
        std::error_code ec;
        int descriptors = 0;
        for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++descriptors;
        peaks.descriptors = std::max(peaks.descriptors, descriptors);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string four_digits(int i) {
    const std::string digits = std::to_string(i);
    return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// The feed of `e` with `extra` more components after core: role cNNNN, each a ZIP archive at
// /c/NNNN.zip holding the folder cNNNN.
std::string feed_with_components(E2E& e, int extra) {
    std::string text = e.feed_text(e.core_md5);
    for (int i = 1; i <= extra; ++i) {
        const std::string number = four_digits(i);
        const std::string role = "c" + number;
        const std::string archive = zip_of_one_file(role);
        write_file(e.archives / (role + ".zip"), archive);
        const std::string digest = oi::transfer::calc_md5((e.archives / (role + ".zip")).string(), false).value();
        e.feed.serve_file("/c/" + number + ".zip", archive);
        text += "  - role: " + role + "\n    version: '2'\n    url: /c/" + number + ".zip\n    md5: " + digest +
                "\n    size: " + std::to_string(archive.size()) + "\n";
    }
    e.feed.serve_file("/core.7z", read_file(e.archives / "core.7z"));
    e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"));
    return text;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers make every step several times slower; a quarter of the feed still needs three
// times the descriptors the limit gives an installer that starts every component at once.
constexpr int kComponents = 250;
#else
constexpr int kComponents = 1000;
#endif
constexpr rlim_t kOpenFileLimit = 256;

TEST(LargeFeed, AThousandComponentsInstallUnderASmallOpenFileLimit) {
    E2E e;
    const std::string feed = feed_with_components(e, kComponents - 1);
    e.feed.route("/latest-mac.yml", [feed](const FixtureRequest&) { return FixtureResponse{.body = feed}; });
    CountingRelay relay(e.feed.port());

    const Started run = start_installer(e, relay.url("/latest-mac.yml"), "run", kOpenFileLimit);
    Peaks peaks;
    const int exit_code = wait_sampling(run.pid, peaks);
    const std::string err = read_file(run.err);
    ASSERT_EQ(exit_code, 0) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    EXPECT_THAT(err, HasSubstr(R"(install_finished {"error":false,"message":null})"));
    const fs::path install_dir = e.data_root() / "com.quillet.harbor";
    EXPECT_EQ(read_file(install_dir / "core" / "lib.txt"), "core 2");
    int installed = 0;
    for (int i = 1; i < kComponents; ++i) {
        const std::string role = "c" + four_digits(i);
        installed += fs::exists(install_dir / role / "id.txt") && read_file(install_dir / role / "id.txt") == role;
    }
    EXPECT_EQ(installed, kComponents - 1);
    EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");

    // Each running acquisition has at most its worker, the download's own task, four connection
    // tasks, a hasher of bytes kept from before, the hashing thread and the record saver; beyond
    // them the process has its main thread, the progress aggregator, the bug report's
    // configuration task and what the libraries start.
    constexpr int kThreadCap = static_cast<int>(oi::app::kMaxAcquisitions) * 9 + 8;
    // A connection in use has its socket and the two ends of its request's wake-up pair; each
    // acquisition has its file, the hasher's reading of it and the record being replaced; a few
    // more are standard streams, the log, locks and the pipes of a 7z child.
    constexpr int kDescriptorCap =
        static_cast<int>(oi::net::kMaxConnections) * 3 + static_cast<int>(oi::app::kMaxAcquisitions) * 3 + 24;
    std::cout << "[ FIGURES  ] " << kComponents << " components, open-file limit " << kOpenFileLimit
              << ": peak threads " << peaks.threads << ", peak descriptors " << peaks.descriptors
              << ", peak connections " << relay.most_open() << ", connections in all " << relay.accepted() << "\n";
    RecordProperty("peak_threads", peaks.threads);
    RecordProperty("peak_descriptors", peaks.descriptors);
    RecordProperty("peak_connections", relay.most_open());
    EXPECT_GT(peaks.threads, 1);
    EXPECT_LE(peaks.threads, kThreadCap);
    EXPECT_LE(peaks.descriptors, kDescriptorCap);
    EXPECT_LE(relay.most_open(), oi::net::kMaxConnections);
    EXPECT_GE(relay.accepted(), kComponents);
}

TEST(Leftovers, WhatAKilledSecondInstallerLeftGoesWithTheNextRun) {
    E2E e;
    const fs::path cache = e.data_root() / "installer-cache";
    fs::create_directories(cache / "3" / "core");
    // The test plays two installers that are alive: the first one, which keeps the second from
    // taking folder 1, and one in the middle of its download in folder 3.
    std::optional<oi::FileLock> first = oi::FileLock::try_acquire(cache / "1.lock").value();
    std::optional<oi::FileLock> third = oi::FileLock::try_acquire(cache / "3.lock").value();
    ASSERT_TRUE(first && third);
    write_file(cache / "3" / "core" / "core.7z", "partial");

    // The second installer gets half of core, then nothing more until it is killed.
    auto killed = std::make_shared<std::atomic<bool>>(false);
    const std::string core = read_file(e.archives / "core.7z");
    e.feed.route("/core.7z", [killed, core](const FixtureRequest& request) {
        FixtureResponse response = oi::test::file_response(request, core);
        if (!killed->load() && !oi::test::is_size_request(request)) {
            response.stall_after = core.size() / 2;
            response.stall = std::chrono::seconds(120);
        }
        return response;
    });
    e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"));
    e.feed.route("/latest-mac.yml",
                 [text = e.feed_text(e.core_md5)](const FixtureRequest&) { return FixtureResponse{.body = text}; });

    const Started second = start_installer(e, e.feed.url("/latest-mac.yml"), "second");
    const fs::path partial = cache / "2" / "core" / "core.7z";
    const bool half_there = oi::test::wait_until([&] {
        std::error_code ec;
        return fs::file_size(partial, ec) > 0 && !ec;
    });
    ::kill(second.pid, SIGKILL);
    EXPECT_EQ(wait_for(second.pid), -1);
    ASSERT_TRUE(half_there) << read_file(second.out);
    ASSERT_TRUE(fs::exists(cache / "2.lock"));
    killed->store(true);
    first.reset();

    const Finished next = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_FALSE(fs::exists(cache / "2"));
    EXPECT_FALSE(fs::exists(cache / "2.lock"));
    EXPECT_EQ(read_file(cache / "3" / "core" / "core.7z"), "partial");
    EXPECT_TRUE(fs::exists(cache / "3.lock"));
    EXPECT_TRUE(fs::exists(cache / "1"));
    EXPECT_THAT(next.out, HasSubstr("removed the downloads of an installer that no longer runs: \"" +
                                    (cache / "2").string() + "\""));
    EXPECT_EQ(read_file(e.data_root() / "com.quillet.harbor" / "core" / "lib.txt"), "core 2");
}

TEST(Leftovers, AnInstallerWaitingForItsRetryKeepsItsDownloads) {
    E2E e;
    // This process is an installer whose run failed: the bundle archive is verified in its cache
    // folder, core never matched its digest.
    e.serve("00112233445566778899aabbccddeeff");
    E2E::Environment environment(e);
    oi::test::RecordingHost host;
    oi::app::AppInfo info{"video", "harbor", kName, "com.quillet.harbor", "quillet", e.feed.url("/latest-mac.yml")};
    const auto failed = oi::app::run_install(info, oi::test::plan_from_environment(), host);
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().message, "Download failed");
    const fs::path kept = e.data_root() / "installer-cache" / "1" / "installer" / "app.zip";
    ASSERT_TRUE(fs::exists(kept));

    // Another installer runs to its end meanwhile and cleans the cache.
    e.serve(e.core_md5);
    const Finished other = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(other.exit_code, 0) << other.err;
    EXPECT_TRUE(fs::exists(kept));

    // The Retry continues in the same folder: the bundle's bytes are not fetched again.
    const std::size_t fetched = e.feed.requests_for("/app.zip").size();
    ASSERT_TRUE(oi::app::run_install(info, oi::test::plan_from_environment(), host));
    std::size_t ranged_again = 0;
    const auto requests = e.feed.requests_for("/app.zip");
    for (std::size_t i = fetched; i < requests.size(); ++i) ranged_again += !oi::test::is_size_request(requests[i]);
    EXPECT_EQ(ranged_again, 0u);
}

}  // namespace
