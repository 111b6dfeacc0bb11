#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace oi::net {

// The percent-encode sets of the WHATWG URL Standard; each one contains the one before it
// (apart from fragment, which only extends c0_control).
enum class PercentEncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
};

// UTF-8 percent-encodes the bytes of `input` that are in `set`; `input` is taken as UTF-8.
std::string percent_encode(std::string_view input, PercentEncodeSet set);

// Decodes every "%" followed by two hex digits; other bytes, stray "%" included, are kept.
std::string percent_decode(std::string_view input);

// A parsed URL as the WHATWG URL Standard defines it. Only parse_url() makes non-empty ones, so
// every Url in the program is already valid and normalised.
class Url {
public:
    using Segments = std::vector<std::string>;

    Url() = default;

    // The URL API's getters, with the same text as a web browser shows for them.
    std::string href() const;
    std::string origin() const;
    std::string protocol() const;
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    const std::string& scheme() const { return scheme_; }
    // http, https, ws, wss, ftp and file follow stricter rules than other schemes.
    bool is_special() const;
    // Like "mailto:x" or "data:,x": the path is one string, not a list of segments.
    bool has_opaque_path() const { return std::holds_alternative<std::string>(path_); }
    // The serialised host: a domain, "1.2.3.4", "[::1]", an opaque host, or "" for file URLs.
    const std::optional<std::string>& host_name() const { return host_; }
    // Absent when the URL gave no port or gave the scheme's default one.
    std::optional<std::uint16_t> port_number() const { return port_; }
    // The port to connect to: the explicit one, else the scheme's default.
    std::optional<std::uint16_t> effective_port() const;
    // Empty for a URL with an opaque path.
    const Segments& path_segments() const;
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::variant<Segments, std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The default port of a special scheme (80 for "http", ...); none for "file" and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The WHATWG URL Standard's basic URL parser. `input` is UTF-8 (invalid sequences count as
// U+FFFD); a relative `input` is resolved against `base`.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);
// Parses `base` first; a failure of either is the result's failure.
Result<Url> parse_url(std::string_view input, std::string_view base);

// A location as the parser writes it (a space as %20, a non-ASCII path in percent-encoded UTF-8,
// an international host name in its ASCII form), so one typed or built by hand is asked exactly
// as a location read from a feed would be; one that does not parse is returned as it is, to fail
// where it is used with its own error.
std::string encode_location(std::string_view location);

}  // namespace oi::net
