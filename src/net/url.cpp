/*
 * Parses a string into a Url by the WHATWG URL rules and turns the result back into text. The
 * parser cleans the input, then runs a byte-by-byte state machine that fills the Url and may
 * consult a base URL for the parts a relative reference leaves out. Host text goes through its own
 * path: bracketed IPv6, opaque host, or domain, where a domain whose last label is numeric must
 * parse as IPv4. Components are percent-encoded and normalised while parsing, so the getters and
 * href() merely join the stored pieces together. One scheme table decides both which schemes are
 * special and their default ports.
 */
#include "net/url.h"

#include "core/strings.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <utility>

namespace oi::net {

namespace {

// Input bytes are widened to 0..255 before they are compared, so -1 cannot collide with real
// content, not even a NUL byte or a byte above 0x7F.
constexpr int eof = -1;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alphanumeric(int c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must already have checked is_ascii_hex_digit: anything outside the digits and a-f is
// treated as an uppercase letter, so other input gives a meaningless number.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The sets build on each other: path contains query, userinfo contains path and component contains
// userinfo. fragment stands apart, since it has the backtick, which query lacks, and leaves out
// "#". Only component contains "%", so with the other sets an escape already in the text stays as
// it is: "%41" remains "%41", while component turns it into "%2541".
bool in_encode_set(unsigned char c, PercentEncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case PercentEncodeSet::c0_control: return false;
        case PercentEncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case PercentEncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case PercentEncodeSet::special_query: return c == '\'' || in_encode_set(c, PercentEncodeSet::query);
        case PercentEncodeSet::path:
            return c == '?' || c == '^' || c == '`' || c == '{' || c == '}' ||
                   in_encode_set(c, PercentEncodeSet::query);
        case PercentEncodeSet::userinfo:
            return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|' ||
                   in_encode_set(c, PercentEncodeSet::path);
        case PercentEncodeSet::component:
            return (c >= '$' && c <= '&') || c == '+' || c == ',' || in_encode_set(c, PercentEncodeSet::userinfo);
    }
    // A set value with no case above encodes every byte.
    return true;
}

// Every byte of a multi-byte UTF-8 sequence is in every set, so encoding byte by byte gives the
// same text as encoding each code point's UTF-8 form.
void append_encoded(std::string& out, int c, PercentEncodeSet set) {
    // The cast keeps just the low eight bits, so eof would come out as "%FF". The parser states
    // therefore rule out eof before they call this.
    const auto byte = static_cast<unsigned char>(c);
    if (!in_encode_set(byte, set)) {
        out += static_cast<char>(byte);
        return;
    }
    constexpr std::string_view digits = "0123456789ABCDEF";
    out += '%';
    // The high nibble goes first, in uppercase: "/" is 0x2F and becomes "%2F" in the userinfo set.
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Keeps empty parts and returns at least one part, so callers may use back() without a check: ""
// gives one empty part, "a." gives "a" and "", and "a..b" gives three. The views point into `text`
// and must not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// ---- IPv4 ----

// Any value above 2^32 fails in the same way, so bigger numbers are clamped to keep the arithmetic
// in range however many digits the input has.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// Reads one IPv4 part as hexadecimal after "0x", octal after a leading "0", else decimal: "0x10"
// is 16, "010" is 8 and "08" is rejected. A lone "0" is too short for the octal branch and is read
// as decimal. A bare "0x" leaves no digits and counts as 0, whereas an empty part is an error.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input.front() == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : input) {
        const int c = static_cast<unsigned char>(ch);
        const bool valid = radix == 16 ? is_ascii_hex_digit(c) : c >= '0' && c < '0' + static_cast<int>(radix);
        if (!valid) return std::nullopt;
        // The clamp is applied after each digit, so the product never exceeds 2^40 * 16 before the
        // next clamp, well inside 64 bits.
        value = std::min(value * radix + static_cast<unsigned>(hex_value(c)), ipv4_number_cap);
    }
    return value;
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as numeric too.
bool ends_in_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return is_ascii_digit(ch); })) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills all the bytes the earlier ones leave.
// "127.1" has one leading part, so 1 covers the low three bytes and the result is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::size_t leading = numbers.size() - 1;
    // The limit depends on how many bytes remain: with three parts, leading is 2 and the last must
    // be below 2^16; with a single part it must be below 2^32. This check also makes the final
    // cast to 32 bits lossless.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (4 - leading)))) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Leading parts are placed from the top byte down: "1.2.3" gives 3 + (1 << 24) + (2 << 16),
    // which is 1.2.0.3.
    for (std::size_t i = 0; i < leading; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

// ---- IPv6 ----

using Ipv6Address = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// `compress` remembers the index just after "::" so that the pieces behind it can be moved to the
// right end once their number is known.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : eof; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        // The "::" takes up one zero piece itself, so here piece 0 stays zero and compress becomes
        // 1. A single leading ":" has been rejected above.
        compress = ++piece_index;
    }
    while (at(pointer) != eof) {
        // Guards the array write further down: a ninth piece, or a "::" after eight full pieces,
        // is an error.
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            // A second "::" would leave the number of zeros on each side undecided.
            if (compress) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal are really the first decimal number, so step
            // back and read them again in base 10.
            pointer -= length;
            // The IPv4 part needs two free pieces, so it can start at piece 6 at the latest.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
                    ++pointer;
                }
                if (!is_ascii_digit(at(pointer))) return std::nullopt;
                while (is_ascii_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A number that already has the value 0 may not get another digit, which
                        // rejects leading zeros such as "01". This is stricter than parse_ipv4,
                        // where they mean octal.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Two numbers share one piece, high byte first: for "192.168" the piece is 0xC0
                // after the first number and 0xC0A8 after the second. The index therefore moves on
                // only after the second and fourth numbers.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            // The inner loop runs to the end of the input, so nothing can follow the IPv4 part,
            // and fewer than four numbers is an error.
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single ":" at the end is an error. For "1::" the next character is the second
            // colon, which the top of the loop handles as the compression.
            if (at(pointer) == eof) return std::nullopt;
        } else if (at(pointer) != eof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the
        // gap. For "1::2" compress is 2 and piece_index is 3, so one swap exchanges address[7]
        // with address[2].
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // "::" replaces the first of the longest runs of zero pieces, and only a run of two or more.
    std::size_t compress = address.size();
    // Starting at 1 with a strict comparison below means a single zero piece is never compressed
    // and the first of equal runs wins. With no such run, compress stays at 8, an index the output
    // loop does not reach.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < address.size();) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < address.size() && address[end] == 0) ++end;
        if (end - i > longest) {
            compress = i;
            longest = end - i;
        }
        i = end;
    }
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i == compress) {
            // The piece before the run has already written its own colon, so only one more is
            // needed, except at the very start. For 1:0:0:2:0:0:0:3 this gives "1:0:0:2::3".
            out += i == 0 ? "::" : ":";
            // The loop's own ++i adds the last step past the run.
            i += longest - 1;
            continue;
        }
        std::array<char, 4> digits{};
        // A 16-bit value has at most four hexadecimal digits, so the buffer is always large
        // enough. to_chars writes lowercase without leading zeros and adds no terminator, hence
        // the append up to result.ptr.
        const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), address[i], 16);
        out.append(digits.data(), result.ptr);
        if (i != address.size() - 1) out += ':';
    }
    return out;
}

// ---- Hosts ----

bool is_forbidden_host_code_point(int c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Domains refuse more than opaque hosts do: also the remaining control characters, DEL and "%". As
// parse_host decodes percent escapes first, a "%" found here was not part of a valid escape or
// came from an escaped "%25".
bool is_forbidden_domain_code_point(int c) {
    return is_forbidden_host_code_point(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

const icu::IDNA* uts46() {
    // The options the WHATWG URL Standard asks of UTS #46 ToASCII; CheckHyphens and
    // VerifyDnsLength are off, which ICU expresses by the error bits ignored below.
    static const std::unique_ptr<icu::IDNA> instance = [] {
        // Runs once, on first use. If ICU cannot create the instance, the null result is kept for
        // the life of the process and every non-ASCII domain is refused, while ASCII domains still
        // work.
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            status));
        if (U_FAILURE(status)) idna.reset();
        return idna;
    }();
    return instance.get();
}

Result<std::string> domain_to_ascii(const std::string& domain) {
    std::string result;
    // ASCII domains are only lowercased, even when ToASCII would reject them (e.g. "xn--a"):
    // the WHATWG URL Standard keeps such hosts working for compatibility with the web.
    if (std::all_of(domain.begin(), domain.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        result = ascii_lower(domain);
    } else {
        const icu::IDNA* idna = uts46();
        if (idna == nullptr) return fail("international domain names are not supported (ICU IDNA unavailable)");
        // StringPiece takes a 32-bit length, so a longer domain has to be refused before the cast.
        if (domain.size() > static_cast<std::size_t>(INT32_MAX)) return fail("invalid international domain name");
        UErrorCode status = U_ZERO_ERROR;
        icu::IDNAInfo info;
        icu::StringByteSink<std::string> sink(&result);
        idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink, info,
                               status);
        constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // ICU reports bad labels through IDNAInfo rather than through the status code, so both
        // must be looked at.
        if (U_FAILURE(status) || (info.getErrors() & ~ignored) != 0) return fail("invalid international domain name");
    }
    // These checks come after the mapping because ToASCII may itself drop characters or turn some
    // into ASCII ones. Checking the input alone would miss both cases.
    if (result.empty()) return fail("empty host");
    if (std::any_of(result.begin(), result.end(),
                    [](char ch) { return is_forbidden_domain_code_point(static_cast<unsigned char>(ch)); }))
        return fail("forbidden code point in host");
    return result;
}

// Hosts of non-special schemes are neither lowercased, percent-decoded nor read as IPv4. An empty
// host is allowed here, and "%" is kept, so existing escapes survive.
Result<std::string> parse_opaque_host(std::string_view input) {
    if (std::any_of(input.begin(), input.end(),
                    [](char ch) { return is_forbidden_host_code_point(static_cast<unsigned char>(ch)); }))
        return fail("forbidden code point in host");
    return percent_encode(input, PercentEncodeSet::c0_control);
}

// Returns the serialised host.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    // An opening bracket commits the host to IPv6 for special and non-special schemes alike, so
    // this test has to come before the opaque branch, which would refuse "[".
    if (input.starts_with('[')) {
        if (input.size() < 2 || !input.ends_with(']')) return fail("invalid IPv6 address");
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail("invalid IPv6 address");
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (is_opaque) return parse_opaque_host(input);
    // Decoding comes first, so "ex%61mple.com" and "example.com" give the same host and an escaped
    // forbidden character is still caught. Decoded bytes can form broken UTF-8, so they are
    // repaired before they reach ICU.
    auto domain = domain_to_ascii(to_valid_utf8(percent_decode(input)));
    if (!domain) return domain;
    if (ends_in_number(*domain)) {
        const auto address = parse_ipv4(*domain);
        if (!address) return fail("invalid IPv4 address");
        return serialize_ipv4(*address);
    }
    return domain;
}

// ---- Paths ----

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// A drive letter counts only when it is the whole text or a delimiter follows: "C:/x" and "C|?q"
// match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Path segments keep their percent escapes while parsing, so the escaped spellings of a dot must
// be recognised here, in either case.
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Membership makes a scheme special. file is listed without a port, so default_port gives nullopt
// both for it and for unknown schemes, and is_special_scheme is what tells them apart. Names are
// matched exactly, which works because the parser lowercases the scheme.
constexpr std::array<std::pair<std::string_view, std::optional<std::uint16_t>>, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_special_scheme(std::string_view scheme) {
    return std::any_of(special_schemes.begin(), special_schemes.end(),
                       [&](const auto& entry) { return entry.first == scheme; });
}

}  // namespace

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
    std::string out;
    out.reserve(input.size());
    for (const char ch : input) append_encoded(out, static_cast<unsigned char>(ch), set);
    return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hexadecimal
// digits after it is copied unchanged. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (const auto& [name, port] : special_schemes)
        if (name == scheme) return port;
    return std::nullopt;
}

// ---- Url ----

bool Url::is_special() const { return is_special_scheme(scheme_); }

// port_ is unset when the URL named no port or named the default one, so the table fills it in.
// The result is still nullopt for a scheme without a default port.
std::optional<std::uint16_t> Url::effective_port() const { return port_ ? port_ : default_port(scheme_); }

// For an opaque path this returns a shared empty list, so callers can iterate without asking which
// kind of path it is. Otherwise the reference points into this Url.
const Url::Segments& Url::path_segments() const {
    static const Segments none;
    const auto* segments = std::get_if<Segments>(&path_);
    return segments != nullptr ? *segments : none;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += host();
    } else if (!has_opaque_path() && path_segments().size() > 1 && path_segments().front().empty()) {
        // Without the "/." the path would start with "//" and read back as a host.
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        const auto inner = parse_url(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss")
        return scheme_ + "://" + host();
    return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
    if (!host_) return "";
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const {
    if (const auto* opaque = std::get_if<std::string>(&path_)) return *opaque;
    std::string out;
    // Each segment brings its own leading slash: no segments give "", while one empty segment
    // gives "/".
    for (const std::string& segment : std::get<Segments>(path_)) out += "/" + segment;
    return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

// ---- The basic URL parser ----

class UrlParser {
public:
    static Result<Url> parse(std::string_view raw_input, const Url* base);

private:
    // Each state handles one byte, or eof, per turn of the loop in parse. A state that does
    // --pointer hands the same byte to the next state, because the loop increments the pointer
    // again.
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    static std::string prepare_input(std::string_view raw_input);
    static void shorten_path(Url& url);
};

std::string UrlParser::prepare_input(std::string_view raw_input) {
    // The repaired copy needs a name because `view` refers to its storage until the loop below has
    // finished.
    const std::string valid = to_valid_utf8(raw_input);
    std::string_view view = valid;
    const auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
    while (!view.empty() && is_c0_or_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_c0_or_space(view.back())) view.remove_suffix(1);
    std::string input;
    input.reserve(view.size());
    // Tabs and line breaks are removed anywhere in the input, even within a scheme or host, so the
    // state machine does not meet them.
    for (const char ch : view)
        if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
    return input;
}

void UrlParser::shorten_path(Url& url) {
    // std::get throws on an opaque path, so url must hold a segment list. parse keeps to this by
    // letting a base with an opaque path supply nothing but a fragment-only reference.
    auto& segments = std::get<Url::Segments>(url.path_);
    // A file URL never loses its drive letter: "file:///C:/.." stays at "C:".
    if (url.scheme_ == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments.front())) return;
    if (!segments.empty()) segments.pop_back();
}

// Runs the state machine over the cleaned input. `base` may be null, and is then needed only by
// input without a scheme. Errors leave at once through fail, so a Url is returned only after eof
// has been handled.
Result<Url> UrlParser::parse(std::string_view raw_input, const Url* base) {
    const std::string input = prepare_input(raw_input);
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : eof;
    };
    const auto rest_from = [&](std::ptrdiff_t i) {
        return i < size ? std::string_view(input).substr(static_cast<std::size_t>(i)) : std::string_view();
    };

    Url url;
    State state = State::scheme_start;
    // Collects the current scheme, credentials, host, port or path segment. States expect to find
    // it empty, so each one clears it when done; the one deliberate exception is a drive letter
    // passed from file_host to path.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const int c = at(pointer);
        const std::string_view remaining = rest_from(pointer + 1);
        // Special URLs treat "\" as "/" wherever a path or authority can end.
        const bool is_slash = c == '/' || (url.is_special() && c == '\\');

        switch (state) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --pointer;
                }
                break;

            case State::scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    // The exchange also empties the buffer for the states that follow.
                    url.scheme_ = std::exchange(buffer, {});
                    if (url.scheme_ == "file") {
                        // With the same special scheme as the base, "http:foo" is a relative
                        // reference. With another special scheme the slashes are optional, so
                        // "https:foo" against an http base has the host "foo".
                        state = State::file;
                    } else if (url.is_special() && base != nullptr && base->scheme_ == url.scheme_) {
                        state = State::special_relative_or_authority;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining.starts_with('/')) {
                        state = State::path_or_authority;
                        // Skips the first "/", so path_or_authority looks at the character after
                        // it.
                        ++pointer;
                    } else {
                        url.path_ = std::string();
                        state = State::opaque_path;
                    }
                } else {
                    // Not a scheme after all: read the whole input again as a relative URL.
                    buffer.clear();
                    state = State::no_scheme;
                    // The loop's increment turns this into 0.
                    pointer = -1;
                }
                break;

            case State::no_scheme:
                if (base == nullptr) return fail("relative URL without a base");
                // An opaque path has no segments to resolve against, so only a fragment can be
                // replaced: "#x" against "mailto:a" gives "mailto:a#x".
                if (base->has_opaque_path() && c != '#')
                    return fail("relative URL against a base URL with an opaque path");
                if (base->has_opaque_path()) {
                    url.scheme_ = base->scheme_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    // The query and fragment states dereference these optionals, so every switch
                    // to one of them must set the optional to "" first. That also records a "?" or
                    // "#" with nothing after it.
                    url.fragment_ = "";
                    state = State::fragment;
                } else {
                    state = base->scheme_ == "file" ? State::file : State::relative;
                    --pointer;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && remaining.starts_with('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++pointer;
                } else {
                    state = State::relative;
                    --pointer;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::relative:
                url.scheme_ = base->scheme_;
                // is_slash cannot be used here: it was computed before this case set the scheme,
                // when url did not yet count as special.
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::relative_slash;
                    break;
                }
                url.username_ = base->username_;
                url.password_ = base->password_;
                url.host_ = base->host_;
                url.port_ = base->port_;
                url.path_ = base->path_;
                // The query is copied now and dropped below once a path follows. An empty
                // reference thus keeps the base's path and query, "?x" replaces the query, and
                // "#x" replaces only the fragment. The base's own fragment is never copied.
                url.query_ = base->query_;
                if (c == '?') {
                    url.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                } else if (c != eof) {
                    url.query_.reset();
                    // Removes the base's last segment, so "c" against "/a/b" resolves to "/a/c".
                    shorten_path(url);
                    state = State::path;
                    --pointer;
                }
                break;

            case State::relative_slash:
                if (url.is_special() && is_slash) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A single slash keeps the base's authority but not its path, which stays
                    // empty here, so "/x" replaces the whole path.
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    state = State::path;
                    --pointer;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && remaining.starts_with('/'))
                    ++pointer;
                else
                    --pointer;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Only the last "@" ends the credentials; earlier ones belong to them.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (const char ch : buffer) {
                        // Only the first ":" separates the name from the password. The flag
                        // outlives this loop, so text after a further "@" still goes to the
                        // password, where a later ":" is written as "%3A".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password_ : url.username_,
                                       static_cast<unsigned char>(ch), PercentEncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == eof || is_slash || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return fail("empty host after credentials");
                    // Read the text after the credentials again, this time as host and port.
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                // Colons within brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("empty host");
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return std::unexpected(std::move(host.error()));
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == eof || is_slash || c == '?' || c == '#') {
                    --pointer;
                    if (url.is_special() && buffer.empty()) return fail("empty host");
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return std::unexpected(std::move(host.error()));
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == eof || is_slash || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        unsigned port = 0;
                        for (const char digit : buffer) {
                            port = port * 10 + static_cast<unsigned>(digit - '0');
                            // Checked after each digit, so a long run of digits cannot overflow;
                            // leading zeros are harmless.
                            if (port > 65535) return fail("invalid port number");
                        }
                        if (default_port(url.scheme_) == port)
                            url.port_.reset();
                        else
                            url.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return fail("invalid port number");
                }
                break;

            case State::file:
                url.scheme_ = "file";
                // File URLs always have a host, empty unless one is given, which makes href()
                // write the "//".
                url.host_ = "";
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base != nullptr && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = "";
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query_.reset();
                        // A drive letter starts a new absolute path instead of resolving against the base.
                        if (starts_with_windows_drive_letter(rest_from(pointer)))
                            url.path_ = Url::Segments{};
                        else
                            shorten_path(url);
                        state = State::path;
                        --pointer;
                    }
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base != nullptr && base->scheme_ == "file") {
                        url.host_ = base->host_;
                        // "/foo" against "file:///C:/bar" stays on drive C:.
                        const auto& base_segments = base->path_segments();
                        if (!starts_with_windows_drive_letter(rest_from(pointer)) && !base_segments.empty() &&
                            is_normalized_windows_drive_letter(base_segments.front()))
                            std::get<Url::Segments>(url.path_).push_back(base_segments.front());
                    }
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (is_windows_drive_letter(buffer)) {
                        // "file://C:/x" has no host; the buffer becomes the first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host_ = "";
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, !url.is_special());
                        if (!host) return std::unexpected(std::move(host.error()));
                        if (*host == "localhost") host->clear();
                        url.host_ = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (url.is_special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    url.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --pointer;
                }
                break;

            case State::path:
                // A segment is stored only when its end is seen. At a slash the dot segments add
                // nothing: "/a/../b" pushes "a", removes it at "..", and ends as "/b".
                if (c == eof || is_slash || c == '?' || c == '#') {
                    auto& segments = std::get<Url::Segments>(url.path_);
                    // A trailing ".." or "." still leaves a directory: "/a/b/.." is "/a/".
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        if (!is_slash) segments.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!is_slash) segments.emplace_back();
                    } else {
                        // Rewrites the old "C|" form to "C:", the spelling that shorten_path
                        // protects. Only the first segment of a file URL can be a drive letter.
                        if (url.scheme_ == "file" && segments.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    append_encoded(buffer, c, PercentEncodeSet::path);
                }
                break;

            case State::opaque_path: {
                auto& path = std::get<std::string>(url.path_);
                if (c == '?') {
                    url.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space right before "?" or "#" is encoded so that the path does not end in a
                    // space, which would be lost when the URL is parsed again without its query.
                    path += remaining.starts_with('?') || remaining.starts_with('#') ? "%20" : " ";
                } else if (c != eof) {
                    append_encoded(path, c, PercentEncodeSet::c0_control);
                }
                break;
            }

            case State::query:
                if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                } else if (c != eof) {
                    // Special schemes also encode the apostrophe. A "?" within the query is
                    // ordinary content and stays as it is.
                    append_encoded(*url.query_, c,
                                   url.is_special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
                }
                break;

            case State::fragment:
                if (c != eof) append_encoded(*url.fragment_, c, PercentEncodeSet::fragment);
                break;
        }

        // Leaves the loop only once eof has been handled without a step back. A state that does
        // --pointer at eof brings pointer to size - 1 or lower, so the next state gets to see eof
        // too.
        if (pointer >= size) break;
    }
    return url;
}

Result<Url> parse_url(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

Result<Url> parse_url(std::string_view input, std::string_view base) {
    // The base must itself be an absolute URL, and its error is returned even if `input` would
    // parse alone. base_url lives until the inner call returns, which is as long as the parser
    // uses the pointer.
    auto base_url = parse_url(base);
    if (!base_url) return base_url;
    return parse_url(input, &*base_url);
}

std::string encode_location(std::string_view location) {
    // Parsed without a base, so an absolute URL comes back normalised and percent-encoded, while a
    // relative or invalid location is returned exactly as given.
    auto parsed = parse_url(location);
    return parsed ? parsed->href() : std::string(location);
}

}  // namespace oi::net
