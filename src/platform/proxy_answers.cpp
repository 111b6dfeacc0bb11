/*
 * Turns single proxy answers into addresses curl accepts, and turns a whole lookup result into
 * lines of text and back. lookup_answer_text writes one tagged line for each proxy it keeps, one
 * for the number left out and one for the problem. read_lookup_answer parses those lines and puts
 * each proxy other than kDirect through curl_proxy again. Writer and reader must agree on the
 * tags, the closing line feed and kMaxSystemProxies.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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
    // The last "@" ends the user information, so a password holding an "@" does not get mistaken
    // for the host.
    const std::size_t at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.empty() || host_port.front() == ':') return std::nullopt;
    return std::string(known->second) + "://" + std::string(authority);
}

std::string lookup_answer_text(const LookupAnswer& lookup) {
    std::string text;
    std::size_t kept = 0;
    // Starts from what the lookup already left out: 3 there and 2 beyond the limit here give "more
    // 5".
    std::size_t left_out = lookup.left_out;
    for (const auto& proxy : lookup.answer.proxies) {
        // A line feed inside would start a line of another kind.
        if (proxy.find_first_of("\r\n") != std::string::npos) continue;
        if (kept == kMaxSystemProxies) {
            ++left_out;
            continue;
        }
        text += "proxy " + proxy + "\n";
        ++kept;
    }
    if (left_out > 0) text += "more " + std::to_string(left_out) + "\n";
    if (!lookup.answer.problem.empty()) {
        std::string problem = lookup.answer.problem;
        std::replace_if(
            problem.begin(), problem.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        text += "problem " + problem + "\n";
    }
    return text;
}

LookupAnswer read_lookup_answer(std::string_view text) {
    LookupAnswer lookup;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A last line without its line feed may be cut short, so it is dropped.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with("proxy ")) {
            // A full list counts further proxy lines before looking at them. kDirect is compared
            // first because curl_proxy takes only text with "://" in it.
            if (lookup.answer.proxies.size() == kMaxSystemProxies)
                ++lookup.left_out;
            else if (line.substr(6) == kDirect)
                lookup.answer.proxies.emplace_back(kDirect);
            else if (auto proxy = curl_proxy(line.substr(6)))
                lookup.answer.proxies.push_back(std::move(*proxy));
        } else if (line.starts_with("more ")) {
            // Stays 0 when no number can be read, so a malformed count adds nothing.
            std::size_t more = 0;
            const std::string_view number = line.substr(5);
            std::from_chars(number.data(), number.data() + number.size(), more);
            lookup.left_out += more;
        } else if (line.starts_with("problem ")) {
            lookup.answer.problem = std::string(line.substr(8));
        }
    }
    if (lookup.answer.proxies.empty()) lookup.answer.proxies.emplace_back(kDirect);
    return lookup;
}

}  // namespace oi::platform
