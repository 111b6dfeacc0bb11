// Downloads from a real web server, for what only a real server can show: how requests land on
// its connections over HTTP/2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/task.h"
#include "support/test_support.h"
#include "transfer/download.h"

namespace {

namespace fs = std::filesystem;
using ProgressMessage = std::pair<std::string, std::uint64_t>;

// nginx over TLS with HTTP/2 on a free loopback port, serving `root`, each response held to
// `rate` so that the ranges of a download overlap. Its access log names the connection of every
// request.
class Nginx {
public:
    Nginx(const fs::path& work, const fs::path& root, const std::string& rate)
        : work_(work), port_(oi::test::free_loopback_port()) {
        const std::string key = (work / "key.pem").string();
        cert_ = (work / "cert.pem").string();
        const std::string make_cert =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert_ + " >/dev/null 2>&1";
        if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
        const std::string w = work.string();
        std::ofstream(work / "nginx.conf")
            << "daemon off; master_process off; worker_processes 1;\n"
            << "pid " << w << "/nginx.pid; error_log " << w << "/error.log;\n"
            << "events {}\n"
            << "http {\n"
            << "  log_format connections '$connection $server_protocol $status $http_range';\n"
            << "  access_log " << w << "/access.log connections;\n"
            << "  client_body_temp_path " << w << "/body; proxy_temp_path " << w << "/proxy;\n"
            << "  fastcgi_temp_path " << w << "/fastcgi; uwsgi_temp_path " << w << "/uwsgi; scgi_temp_path " << w
            << "/scgi;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
            << "    ssl_certificate " << cert_ << "; ssl_certificate_key " << key << ";\n"
            << "    root " << root.string() << "; limit_rate " << rate << ";\n"
            << "  }\n"
            << "}\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("nginx", "nginx", "-p", w.c_str(), "-e", (w + "/error.log").c_str(), "-c",
                     (w + "/nginx.conf").c_str(), nullptr);
            ::_exit(127);
        }
        if (!oi::test::wait_until([&] { return oi::test::accepts_connections(port_); }))
            throw std::runtime_error("nginx did not start: " + oi::test::read_file(work / "error.log"));
    }
    ~Nginx() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& ca_file() const { return cert_; }

    struct Logged {
        std::string connection;
        std::string protocol;
        std::string status;
        std::string range;
    };
    // nginx writes a request's line once the response is done, which may be a moment after the
    // client has read the last byte: this waits (up to a bound) until `lines` lines are there.
    std::vector<Logged> log(std::size_t lines) const {
        std::vector<Logged> logged;
        oi::test::wait_until([&] { return (logged = log()).size() >= lines; }, std::chrono::seconds(10));
        return logged;
    }
    std::vector<Logged> log() const {
        std::vector<Logged> lines;
        std::istringstream in(oi::test::read_file(work_ / "access.log"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Logged logged;
            fields >> logged.connection >> logged.protocol >> logged.status >> logged.range;
            lines.push_back(logged);
        }
        return lines;
    }

private:
    fs::path work_;
    std::uint16_t port_;
    std::string cert_;
    pid_t pid_ = -1;
};

TEST(RealServer, TheRangesOfAFileKeepAConnectionEachOverHttp2) {
    // A server that caps the rate per connection serves four ranges multiplexed on one
    // connection at the rate of one; on connections of their own they add up.
    oi::test::TempDir work;
    fs::create_directories(work / "www");
    const std::string body(200 * 1024, 'x');
    oi::test::write_file(work / "www" / "f.bin", body);
    std::optional<Nginx> nginx;
    try {
        nginx.emplace(work.path(), work / "www", "100k");
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    oi::net::ClientSettings settings;
    settings.http_proxy = settings.https_proxy = "";
    settings.ca_file = nginx->ca_file();
    const auto client = oi::net::HttpClient::create(settings).value();
    oi::test::TempDir dir;
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(oi::transfer::kChannelCapacity);
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_file("core", nginx->url("/f.bin"), dir.path().string(), client, {}, std::move(s),
                                           oi::transfer::PartPlan{50 * 1024, 30 * 1024, 4});
    });
    while (receiver.recv()) {
    }
    const auto result = task.join().value();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(oi::test::read_file(*result) == body);

    std::set<std::string> range_connections;
    std::set<std::string> all_connections;
    const std::vector<Nginx::Logged> logged_requests = nginx->log(5);
    for (const auto& logged : logged_requests) {
        EXPECT_EQ(logged.protocol, "HTTP/2.0");
        EXPECT_EQ(logged.status, "206") << logged.range;
        all_connections.insert(logged.connection);
        if (logged.range != "bytes=0-0") range_connections.insert(logged.connection);
    }
    EXPECT_EQ(logged_requests.size(), 5u);
    EXPECT_EQ(range_connections.size(), 4u);
    // The size request's connection carries one of the ranges.
    EXPECT_EQ(all_connections.size(), 4u);
}

}  // namespace
