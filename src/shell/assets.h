#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace oi::shell {

// One page file compiled into the executable, Brotli-compressed.
struct Asset {
    std::string_view path;  // the URL path it answers, with a leading "/": "/index.html", "/assets/app.js"
    std::span<const std::uint8_t> compressed;
    std::size_t size;  // the size once decompressed
};

// The page files of this executable, in path order. Each executable defines it in the file that
// tools/embed_assets generates for its page folder (the CMake function oi_asset_table), so two
// executables can carry different pages while sharing the code that serves them.
std::span<const Asset> asset_table();

struct ServedFile {
    std::string path;  // the table entry that answered, e.g. "/index.html" for an unknown path
    std::string content_type;
    std::string body;
};

// The file for the path of a page request (only the path: no query or fragment). The path is
// percent-decoded first. A path ending in "/" (the empty one too) means its index.html; a path
// that is not in the table is tried with ".html" appended, and anything else gets "/index.html",
// so the page's own router sees every address. Fails only when the table has no /index.html
// either, or when the compressed bytes do not decode to exactly the recorded size.
Result<ServedFile> serve_asset(std::span<const Asset> table, std::string_view path);

// The Content-Type of a page file by its extension, any letter case; a file without a known
// extension is recognised by its first bytes as PNG or HTML, else it is application/octet-stream.
std::string content_type_for(std::string_view path, std::string_view body);

}  // namespace oi::shell
