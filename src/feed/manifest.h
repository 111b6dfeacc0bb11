#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/components.h"
#include "core/error.h"

namespace oi::net {
class Url;
}

namespace oi::feed {

// The main package of a release; only the first entry of a feed's `files` is used.
struct FileEntry {
    std::string url;
    std::string sha512;
    std::uint64_t size = 0;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// A release feed (latest-mac.yml). The component list's key is spelled `componments`: the feeds
// on the servers and the installed product both use that spelling.
struct Config {
    std::string version;
    std::vector<FileEntry> files;
    std::vector<Component> componments;
    // The top-level `expires` as written, when the feed has one; when it is checked is the
    // feed retrieval's business.
    std::optional<std::string> expires;

    friend bool operator==(const Config&, const Config&) = default;
};

// Reads a feed document. Every listed key but `expires` is required and matched exactly, unknown keys are
// skipped, text keeps its scalar exactly as written, sizes must be unsigned 64-bit YAML
// integers, and a repeated key is an error. The first error fails the whole document.
// Roles become directory names under the install directory, so a role that could name anything
// but one plain child folder ("", ".", "..", or one holding "/", "\" or NUL) is rejected.
Result<Config> read_config(std::string_view text);

// Makes every location absolute against `base` and appends the main package as the last
// component, with role "installer" and its SHA-512 as digest.
Result<Config> normalize_config(Config config, const net::Url& base);

// Values starting with "http" are taken as absolute without checking; otherwise one leading "/"
// is dropped and the rest resolved against `base` as a URL reference.
Result<std::string> convert_to_absolute_url(const net::Url& base, std::string_view value);

}  // namespace oi::feed
