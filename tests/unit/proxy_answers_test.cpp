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

}  // namespace
