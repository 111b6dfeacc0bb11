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

// The text made safe to stand inside one log line: nothing in it can end the line or start
// another, and it is valid UTF-8 whatever the bytes were.
//   - line feed, carriage return and tab become \n, \r and \t; the other C0 controls and DEL
//     become \xHH (two lower-case hex digits), e.g. \x1b;
//   - the C1 controls U+0080..U+009F (NEL among them) and the line and paragraph separators
//     become \u{85}, \u{2028}, \u{2029} (lower-case hex);
//   - each byte of ill-formed UTF-8 becomes \x80..\xff, so the bytes themselves stay readable;
//   - a backslash is doubled only where it would otherwise read as the start of one of these
//     escapes: when the next character is one of `\ n r t x u` or is itself escaped. Any other
//     backslash (a quoted path's \", a lone one) stays as it was, so text that needs no escaping
//     comes out byte for byte the same.
// Read back, `\\` is one backslash, the escapes above are what they name, and a backslash
// followed by anything else is itself.
std::string escape_for_one_line(std::string_view text);

// The text with the user information of every URL in it ("scheme://user:password@host")
// replaced by "****", so that a password or token in a URL never reaches the log or a bug report.
// A URL's authority is taken to end where the URL parser ends it ("/", "?", "#", "\\") or where
// the URL's text can no longer go on inside a message (a space, a quote, angle brackets, a
// control character); its last "@" ends the user information. A user name whose password is
// already "****" (the proxy lines) stays as it is.
std::string mask_url_userinfo(std::string_view text);

}  // namespace oi
