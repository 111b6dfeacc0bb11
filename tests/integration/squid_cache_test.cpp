// A real caching proxy (Debian's squid) that holds an older copy of an archive under the same URL,
// as it does for days by its default heuristics after a maker republishes a release's file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "core/task.h"
#include "support/fixture_server.h"
#include "support/test_product.h"
#include "support/test_support.h"
#include "transfer/acquire.h"

namespace squid_cache {
namespace {

namespace fs = std::filesystem;
using oi::test::FixtureRequest;
using oi::test::FixtureServer;
using ::testing::HasSubstr;

// squid in the foreground on a free loopback port, with a memory cache and a configuration of its
// own, ended by its process id. Run as root it drops to its own user, so its folder is open to all.
class Squid {
public:
    explicit Squid(const fs::path& dir)
        : dir_((::chmod(dir.c_str(), 0777), dir)),
          program_([this](std::uint16_t port) { return command(port); }, dir_ / "squid.out") {}

    bool running() const { return program_.running(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(program_.port()); }
    // The result codes of its access log, in order: "TCP_MISS/200", "TCP_MEM_HIT/206", ...
    std::vector<std::string> results() const {
        std::vector<std::string> codes;
        std::ifstream log(dir_ / "access.log");
        static const std::regex kResult(R"(\s(TCP_[A-Z_]+/\d{3})\s)");
        std::smatch match;
        for (std::string line; std::getline(log, line);)
            if (std::regex_search(line, match, kResult)) codes.push_back(match[1]);
        return codes;
    }

private:
    std::vector<std::string> command(std::uint16_t port) const {
        const std::string d = dir_.string();
        // The default heuristics: a response with a Last-Modified date stays fresh for a fifth of
        // its age, at most three days.
        oi::test::write_file(dir_ / "squid.conf",
                             "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + d +
                                 "/squid.pid\ncache_log " + d + "/cache.log\naccess_log stdio:" + d +
                                 "/access.log\ncoredump_dir " + d +
                                 "\ncache_mem 64 MB\nmaximum_object_size_in_memory 16 MB\nmaximum_object_size 16 MB\n"
                                 "acl local src 127.0.0.1/32\nhttp_access allow local\nhttp_access deny all\n"
                                 "refresh_pattern . 0 20% 4320\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                                 "netdb_filename none\n");
        return {"squid", "-N", "-f", (dir_ / "squid.conf").string()};
    }

    fs::path dir_;
    oi::test::ServerProgram program_;
};

TEST(SquidCache, AnArchiveRepublishedUnderTheSameUrlInstallsDespiteTheCachedCopy) {
    oi::test::TempDir squid_dir;
    Squid squid(squid_dir.path());
    ASSERT_TRUE(squid.running()) << oi::test::read_file(squid_dir / "squid.out");

    std::string old_bytes(1024 * 1024, '\0');
    std::string new_bytes(1024 * 1024, '\0');
    for (std::size_t i = 0; i < old_bytes.size(); ++i) {
        old_bytes[i] = static_cast<char>(i * 7919 % 251);
        new_bytes[i] = static_cast<char>(i * 104729 % 241);
    }
    std::atomic<bool> republished{false};
    FixtureServer origin;
    origin.route("/release/core.7z", [&](const FixtureRequest& request) {
        auto response = oi::test::file_response(request, republished ? new_bytes : old_bytes);
        // Published a month ago: fresh in a cache for three days by the heuristics.
        response.headers.emplace_back("Last-Modified",
                                      republished ? "Thu, 17 Dec 2026 10:00:00 GMT" : "Tue, 17 Nov 2026 10:00:00 GMT");
        response.headers.emplace_back("ETag", republished ? "\"v2\"" : "\"v1\"");
        return response;
    });
    const std::string url = origin.url("/release/core.7z");
    const oi::net::ProxyVariables via_squid{{{"HTTP_PROXY", squid.url()}}};

    // Someone behind the same proxy fetched the file whole before the maker replaced it.
    auto client = oi::net::create_http_client(via_squid).value();
    auto primed = client.get(url + "?t=1.0");
    ASSERT_TRUE(primed) << primed.error().message;
    ASSERT_EQ(primed->body, old_bytes);
    republished = true;
    // The cache still answers with the old file, ranges included.
    auto cached = client.get(url + "?t=1.0", {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->body, old_bytes.substr(0, 10)) << "squid did not cache the file";

    oi::test::TempDir dir;
    auto [sender, receiver] = oi::make_channel<oi::transfer::ProgressMessage>(100);
    oi::test::LogCapture logs;
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_componment({"core", "1.0", url, oi::test::md5_hex(new_bytes), new_bytes.size()},
                                                 dir.path().string(), nullptr, std::move(s), via_squid);
    });
    while (receiver.recv()) {
    }
    const oi::LocalComponent result = task.join().value();
    ASSERT_TRUE(result.path) << logs.text();
    EXPECT_EQ(oi::test::read_file(*result.path), new_bytes);
    // One attempt got the cached copy; the retry asked the origin again and got the new file.
    EXPECT_THAT(logs.text(), HasSubstr("core md5 not match"));
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("try download 3/3")));
    int revalidated = 0;
    for (const auto& request : origin.requests()) revalidated += request.header("Cache-Control") == "no-cache" ? 1 : 0;
    EXPECT_GE(revalidated, 2) << "the size request and the range of the retry";
    const auto results = squid.results();
    EXPECT_GE(std::count_if(results.begin(), results.end(),
                            [](const std::string& code) { return code.find("HIT") != std::string::npos; }),
              3)
        << ::testing::PrintToString(results);
}

}  // namespace
}  // namespace squid_cache
