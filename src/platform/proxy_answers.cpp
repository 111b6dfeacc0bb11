#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/platform.h"

namespace oi::platform {

std::optional<std::string> curl_proxy(std::string_view answer) {
    const std::size_t separator = answer.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    std::string scheme(answer.substr(0, separator));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view rest = answer.substr(separator + 3);
    if (scheme == "direct") return std::string(kDirect);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSchemes = {{
        {"http", "http"},
        {"https", "https"},
        {"socks", "socks5"},
        {"socks5", "socks5"},
        {"socks5h", "socks5h"},
        {"socks4", "socks4"},
        {"socks4a", "socks4a"},
    }};
    const auto known =
        std::find_if(kSchemes.begin(), kSchemes.end(), [&](const auto& entry) { return entry.first == scheme; });
    if (known == kSchemes.end()) return std::nullopt;
    // The authority alone: a proxy has no path, and a host is what makes it one.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.empty() || host_port.front() == ':') return std::nullopt;
    return std::string(known->second) + "://" + std::string(authority);
}

}  // namespace oi::platform
