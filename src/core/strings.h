#pragma once

#include <string>
#include <string_view>

namespace oi {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

std::string ascii_lower(std::string text);
bool ascii_iequals(std::string_view a, std::string_view b);

// A text as a debug string, the way paths appear in log lines: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace oi
