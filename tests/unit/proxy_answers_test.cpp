#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// What the system names (libproxy's forms: PAC's PROXY and SOCKS, GNOME's settings with their
// percent-encoded credentials) and what libcurl is handed.
TEST(SystemProxyAnswers, BecomeWhatLibcurlTakes) {
    struct Case {
        std::string answer;
        std::optional<std::string> proxy;
    };
    const std::vector<Case> cases = {
        {"direct://", "direct"},
        {"DIRECT://", "direct"},
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://u:p%20w@proxy.example:8080", "http://u:p%20w@proxy.example:8080"},
        {"https://proxy.example:443", "https://proxy.example:443"},
        {"socks://10.0.0.3:1080", "socks5://10.0.0.3:1080"},
        {"socks5://10.0.0.3:1080", "socks5://10.0.0.3:1080"},
        {"socks5h://u:p@10.0.0.3:1080", "socks5h://u:p@10.0.0.3:1080"},
        {"SOCKS5H://10.0.0.3:1080", "socks5h://10.0.0.3:1080"},
        {"socks4://10.0.0.3:1080", "socks4://10.0.0.3:1080"},
        {"socks4a://10.0.0.3:1080", "socks4a://10.0.0.3:1080"},
        {"http://[::1]:3128", "http://[::1]:3128"},
        {"http://proxy.example:3128/ignored/path", "http://proxy.example:3128"},
        {"ftp://proxy.example:21", std::nullopt},
        {"rtsp://proxy.example:554", std::nullopt},
        {"http://", std::nullopt},
        {"http://u:p@", std::nullopt},
        {"http://:3128", std::nullopt},
        {"proxy.example:3128", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(oi::platform::curl_proxy(c.answer), c.proxy) << c.answer;
}

// The lookup child's answer as the installer reads it: what a child that was cut short, answered
// too much or said something odd leaves of the answer.
TEST(SystemProxyAnswers, TheLookupChildsAnswerIsReadWithinItsBounds) {
    using oi::platform::kMaxSystemProxies;
    std::vector<std::string> many;
    for (std::size_t i = 0; i < kMaxSystemProxies + 20; ++i)
        many.push_back("http://10.0.0." + std::to_string(i) + ":3128");
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> proxies;
        std::size_t left_out = 0;
        std::string problem;
    };
    std::string too_many;
    for (const auto& proxy : many) too_many += "proxy " + proxy + "\n";
    const std::vector<Case> cases = {
        {"proxies in order", "proxy http://a:1\nproxy direct\n", {"http://a:1", "direct"}},
        {"nothing means direct", "", {"direct"}},
        {"a last line cut short does not count", "proxy http://a:1\nproxy http://b:2", {"http://a:1"}},
        {"what libcurl cannot take is left out", "proxy ftp://a:21\nproxy http://b:2\ngarbage\n", {"http://b:2"}},
        {"the child's own count of what it left out", "proxy http://a:1\nmore 19936\n", {"http://a:1"}, 19936},
        {"a problem", "proxy direct\nproblem the PAC file redirects\n", {"direct"}, 0, "the PAC file redirects"},
        {"more proxies than are kept", too_many,
         std::vector<std::string>(many.begin(), many.begin() + kMaxSystemProxies), 20},
    };
    for (const auto& c : cases) {
        const auto read = oi::platform::read_lookup_answer(c.text);
        EXPECT_EQ(read.answer.proxies, c.proxies) << c.name;
        EXPECT_EQ(read.left_out, c.left_out) << c.name;
        EXPECT_EQ(read.answer.problem, c.problem) << c.name;
    }
    // The child writes no more than is kept, and a line feed inside a text cannot start a line.
    const oi::platform::LookupAnswer written{{many, "two\nlines"}, 5};
    const auto back = oi::platform::read_lookup_answer(oi::platform::lookup_answer_text(written));
    EXPECT_EQ(back.answer.proxies.size(), kMaxSystemProxies);
    EXPECT_EQ(back.left_out, 25u);
    EXPECT_EQ(back.answer.problem, "two lines");
}

}  // namespace
