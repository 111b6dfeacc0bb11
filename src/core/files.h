#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace oi {

// Writes all of `data` to `fd`, going on after short writes and interrupted calls.
Status write_all(int fd, std::string_view data);

// The whole content of the file at `path`. A file larger than `max_bytes` is an error rather than
// a reason to fill the memory.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Whether a replaced file must be on disk before it counts as replaced.
enum class Sync { yes, no };

// Replaces `path` with exactly `text`: a temporary file in the same folder (synced first with
// Sync::yes), then renamed over it, so readers see the old file or the new one, never a torn
// one. Creates no folder.
Status write_file_atomically(const std::filesystem::path& path, std::string_view text, Sync sync = Sync::yes);

}  // namespace oi
