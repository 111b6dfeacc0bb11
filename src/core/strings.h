#pragma once

#include <string>
#include <string_view>

namespace oi {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by U+FFFD, as the WHATWG UTF-8 decoder
// does: bytes from outside (a tool's output, a URL) become text that every reader accepts.
std::string to_valid_utf8(std::string_view text);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// A text as a debug string, the way paths appear in log lines: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace oi
