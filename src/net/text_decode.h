#pragma once

#include <optional>
#include <string>
#include <string_view>

// Turning the bytes of an HTTP body into UTF-8 the way the WHATWG Encoding Standard's "decode"
// does: a byte order mark wins, then the Content-Type charset, then UTF-8. Every decoder replaces
// malformed input with U+FFFD, so the result is always valid UTF-8.
namespace oi::net {

// "Get an encoding": the canonical name (e.g. "windows-1252") of the encoding `label` selects,
// ignoring surrounding ASCII whitespace and ASCII case; nullopt for a label the Encoding
// Standard does not list.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The raw value of the first `charset` parameter of a Content-Type header value, parsed as a
// MIME type by the WHATWG MIME Sniffing rules (quoted strings unescaped). nullopt when the value
// is not a MIME type or has no charset parameter.
std::optional<std::string> charset_from_content_type(std::string_view value);

// Decodes `bytes` with the encoding that `encoding` names (a canonical name or any other label
// of it; anything unknown means UTF-8). A byte order mark is ordinary content here.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// Decodes an HTTP body: a UTF-8 or UTF-16 byte order mark selects the encoding and is dropped;
// otherwise the charset of `content_type` applies when it names a known encoding, else UTF-8.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace oi::net
