/*
 * Checks, repairs, escapes, masks and compares text, holding no state between calls. sequence_at
 * is the one decoder: the validity check, the repair and the one-line escaping advance by the
 * lengths it returns, so they agree on where an ill-formed stretch ends. code_point is called only
 * once sequence_at has found the sequence valid. Masking, quoting and ASCII case folding work byte
 * by byte and do not need valid UTF-8.
 */
#include "core/strings.h"

#include <cstdio>

namespace oi {

namespace {

// The UTF-8 sequence that starts at `at`: its length when it is well-formed, otherwise the length
// of its maximal ill-formed subpart (at least 1), with `valid` false.
struct Sequence {
    std::size_t length;
    bool valid;
};

// Needs `at` inside the text. For the bytes E2 82 41 the lead asks for two more, 82 fits and 41
// does not, so the answer is length 2, invalid, and 41 is read afresh as the next sequence. The
// length is at least 1, so a caller's loop moves on.
Sequence sequence_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, true};
    std::size_t needed = 0;
    // Bounds for the second byte; the loop widens them again for later ones. The narrowed values
    // refuse overlong forms (after E0 and F0), surrogates (after ED) and code points above
    // U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or F5 and
        // up.
        return {1, false};
    }
    std::size_t seen = 1;
    while (seen <= needed && at + seen < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + seen]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
        ++seen;
    }
    return {seen, seen == needed + 1};
}

// The code point of a well-formed sequence.
char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The length decides how many marker bits to mask off the lead; each later byte adds six bits.
    // E2 82 AC gives 2, then 82, then 20AC, all hexadecimal.
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    return code;
}

// Controls (C0, DEL, C1) and the two separators that some readers take for a line end.
bool escaped_in_line(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

// Whether the output for the text from `at` on begins with a character that, after a single
// backslash, would read as an escape.
bool continues_an_escape(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const char next = text[at];
    if (next == '\\' || next == 'n' || next == 'r' || next == 't' || next == 'x' || next == 'u') return true;
    const Sequence sequence = sequence_at(text, at);
    // Such input is itself written out with a leading backslash, which would pair up with a single
    // one before it.
    return !sequence.valid || escaped_in_line(code_point(text, at, sequence.length));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = sequence_at(text, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

// One replacement character stands for a whole ill-formed stretch, not for each byte: E2 82 41
// becomes U+FFFD and then A.
std::string to_valid_utf8(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = sequence_at(text, i);
        if (sequence.valid)
            out.append(text.substr(i, sequence.length));
        else
            out += kReplacement;
        i += sequence.length;
    }
    return out;
}

std::string escape_for_one_line(std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    auto byte_escape = [&out, kHex](unsigned char byte) {
        const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof escape);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Printable ASCII other than the backslash is the bulk of any text and never changes.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            // Bytes from 0x80 up end this run whether char is signed or not: negative values fail
            // the lower test, large ones the upper.
            std::size_t end = i + 1;
            while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F && text[end] != '\\') ++end;
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        const Sequence sequence = sequence_at(text, i);
        if (!sequence.valid) {
            // Each byte is written separately, so the original bytes can still be read from the
            // output.
            for (std::size_t k = 0; k < sequence.length; ++k) byte_escape(static_cast<unsigned char>(text[i + k]));
        } else if (const char32_t code = code_point(text, i, sequence.length); code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == 0x7F) {
            // Code points this low take one byte, so `byte` is the whole character.
            byte_escape(byte);
        } else if (escaped_in_line(code)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code));
            out += buffer;
        } else if (code == '\\') {
            // Doubled only where the next output would turn it into an escape: C:\dir stays as it
            // is, C:\new becomes C:\\new.
            out += continues_an_escape(text, i + 1) ? "\\\\" : "\\";
        } else {
            out.append(text.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    return out;
}

std::string mask_url_userinfo(std::string_view text) {
    constexpr std::string_view kMask = "****";
    std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    while (separator != std::string_view::npos) {
        const std::size_t start = separator + 3;
        std::size_t end = start;
        while (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c <= 0x20 || c == 0x7F ||
                std::string_view("/?#\\\"<>").find(static_cast<char>(c)) != std::string_view::npos)
                break;
            ++end;
        }
        const std::string_view authority = text.substr(start, end - start);
        // The last @ counts, so a password that holds an unescaped @ is masked whole.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const std::size_t colon = userinfo.find(':');
            // A password that is already the mask leaves the URL untouched, user name included, so
            // masking twice changes nothing more.
            const bool already_masked = colon != std::string_view::npos && userinfo.substr(colon + 1) == kMask;
            if (!already_masked) {
                out.append(text.substr(copied, start - copied));
                out.append(kMask);
                copied = start + at;
            }
        }
        // Going on from the authority's end also finds a URL carried in another one's path or
        // query.
        separator = text.find("://", end);
    }
    out.append(text.substr(copied));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Equal sizes are what keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Unlike escape_for_one_line, doubles every backslash and escapes quotes, since the result is
// delimited by quotes.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    auto escape = [&out](unsigned code) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
        out += buffer;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    escape(c);
                } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                    // U+0080..U+009F are control characters too; a name holding one must not
                    // be able to disturb a log line.
                    escape(static_cast<unsigned char>(text[++i]));
                } else {
                    out += text[i];
                }
        }
    }
    return out + "\"";
}

}  // namespace oi
