/*
 * Serves page files from a table of Brotli-compressed assets held in memory. serve_asset turns a
 * request path into a table path, falls back step by step to /index.html, decompresses the match
 * and pairs it with a content type. That type comes from the extension, and from the first bytes
 * of the body when the extension is unknown. Each call decompresses afresh, and nothing is shared
 * between calls.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/strings.h"

namespace oi::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = ascii_lower(c);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// Kept here rather than taken from the URL module, so serving pages needs neither ICU nor curl.
// A "%" without two hex digits after it stays as it is, as a browser leaves it.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Both digits must lie inside the input, so "%4" at the end is copied as it is. A bad
        // first digit leaves `low` at -1 too.
        const int high = input[i] == '%' && i + 2 < input.size() ? hex_value(input[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(input[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits, so decoded text is not decoded again: "%2541" gives "%41".
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
    const auto it = std::ranges::find(table, path, &Asset::path);
    return it == table.end() ? nullptr : &*it;
}

Result<std::string> decompress(const Asset& asset) {
    std::string body(asset.size, '\0');
    std::size_t decoded = body.size();
    // The decoder stops with an error instead of writing past `decoded` bytes, so a recorded size
    // that is too small fails here; one that is too large shows as a short result.
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(body.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return fail("page file " + std::string(asset.path) + " cannot be decompressed");
    return body;
}

std::string_view extension_of(std::string_view path) {
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
    // Cutting to the last segment first means "/v1.2/readme" has no extension.
    const auto name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// `tag` at the start of `text`, in any letter case, and not just the start of a longer name.
bool opens_with(std::string_view text, std::string_view tag) {
    if (text.size() < tag.size() || !ascii_iequals(text.substr(0, tag.size()), tag)) return false;
    // The next character decides: "<html>" and "<html lang" match, "<html5" does not.
    return text.size() == tag.size() || text[tag.size()] == '>' || is_html_space(text[tag.size()]);
}

std::optional<std::string_view> sniffed_type(std::string_view body) {
    if (body.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    while (!body.empty() && is_html_space(body.front())) body.remove_prefix(1);
    if (opens_with(body, "<!doctype html") || opens_with(body, "<html")) return "text/html; charset=utf-8";
    return std::nullopt;
}

struct TypeByExtension {
    std::string_view extension;
    std::string_view type;
};

// Extensions are lower case without the dot. The size must equal the number of entries: a spare
// one would be empty and match every path without an extension, giving an empty type instead of a
// look at the body.
constexpr std::array<TypeByExtension, 20> types_by_extension{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"map", "application/json"},
}};

}  // namespace

Result<ServedFile> serve_asset(std::span<const Asset> table, std::string_view path) {
    std::string wanted = percent_decode(path);
    // Table paths are matched exactly, so the request is brought to their form: "" and "/" become
    // "/index.html", "docs/" becomes "/docs/index.html".
    if (!wanted.starts_with('/')) wanted.insert(0, 1, '/');
    if (wanted.ends_with('/')) wanted += "index.html";
    const Asset* asset = find_asset(table, wanted);
    // Lets "/about" find "/about.html"; a path still unmatched gets the main page.
    if (!asset) asset = find_asset(table, wanted + ".html");
    if (!asset) asset = find_asset(table, "/index.html");
    if (!asset) return fail("no page file for " + debug_quoted(wanted) + " and no /index.html to serve instead");
    OI_TRY(body, decompress(*asset));
    // Uses the path of the asset found, not the one asked for: "/about" has no extension, but
    // "/about.html" does.
    std::string content_type = content_type_for(asset->path, *body);
    return ServedFile{std::string(asset->path), std::move(content_type), std::move(*body)};
}

std::string content_type_for(std::string_view path, std::string_view body) {
    const std::string extension = ascii_lower(extension_of(path));
    for (const auto& known : types_by_extension)
        if (known.extension == extension) return std::string(known.type);
    return std::string(sniffed_type(body).value_or("application/octet-stream"));
}

}  // namespace oi::shell
