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

// Files the installer made earlier and keeps for itself (download records, the install journal,
// cached archives, lock files) are only ever used when they are still what the installer made: a
// regular file with one link. A symbolic link could send writes into another file, a second hard
// link would make them change another file too, and a FIFO would block the run for ever.

// Removes whatever is at `path` unless it is nothing or a regular file with exactly one link,
// with a log line saying what it was. True when something was removed.
bool remove_if_foreign(const std::filesystem::path& path);

// Opens `path`, a file of the installer's own, with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC
// are added): anything else at the path is removed first (remove_if_foreign), so with O_CREAT a
// new file is made in its place and without it the answer is "No such file or directory".
Result<int> open_own_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// read_file for a file of the installer's own (see open_own_file).
Result<std::string> read_own_file(const std::filesystem::path& path,
                                  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Makes the renames and removals of entries of `folder` durable, so a power cut cannot undo them
// after a later step that depends on them has been recorded.
Status sync_folder(const std::filesystem::path& folder);

// Whether a replaced file must be on disk before it counts as replaced.
enum class Sync { yes, no };

// Replaces `path` with exactly `text`: a temporary file in the same folder (synced first with
// Sync::yes), then renamed over it, so readers see the old file or the new one, never a torn
// one. Creates no folder.
Status write_file_atomically(const std::filesystem::path& path, std::string_view text, Sync sync = Sync::yes);

}  // namespace oi
