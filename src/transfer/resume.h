#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/stop.h"
#include "transfer/pieces.h"

namespace oi::transfer {

// What the server said the file is. A record made for one identity is never used for another:
// bytes of an older file must not be completed with bytes of a newer one.
struct RemoteFile {
    std::string url;
    std::uint64_t size = 0;
    std::string etag;           // empty when the server sent none
    std::string last_modified;  // likewise

    bool operator==(const RemoteFile&) const = default;

    // The validator for If-Range: a strong ETag, else the Last-Modified date, else none. A weak
    // ETag never matches in If-Range, so it would turn every resumed range into a whole file.
    std::optional<std::string> if_range() const;
};

// How a download records its pieces and continues them.
struct ResumeFrom {
    RemoteFile remote;
    // Where each range continues, from load_record; none starts the file anew.
    std::optional<std::vector<std::uint64_t>> offsets;
};

// The record beside `file` of how far each of its ranges got.
std::filesystem::path record_path(const std::filesystem::path& file);

// Where each of `ranges` continues (its first missing byte; one past its end when complete), when
// the record beside `file` was made for `remote` with the same ranges and the file still holds
// every byte it claims. Anything else, including no record, a torn one or a foreign one, is
// nothing to resume.
std::optional<std::vector<std::uint64_t>> load_record(const std::filesystem::path& file, const RemoteFile& remote,
                                                      const std::vector<PartRange>& ranges);

// The bytes that `offsets` (from load_record) say are in the file already.
std::uint64_t kept_bytes(const std::vector<PartRange>& ranges, const std::vector<std::uint64_t>& offsets);

// Removes the record first and then the file, so no moment leaves a record that describes
// bytes which are gone.
void discard_download(const std::filesystem::path& file);

// The record of one download while its parts run. Parts report their progress after their bytes
// are in the file; a thread of the record's own replaces the record atomically every
// kSaveInterval while there is news, also while every part is stalled. So a process killed at any
// moment leaves a record that claims no byte the file lacks, and at most an interval's worth less.
class DownloadRecord {
public:
    static constexpr std::chrono::milliseconds kSaveInterval{500};

    DownloadRecord(std::filesystem::path file, RemoteFile remote, std::vector<PartRange> ranges,
                   std::vector<std::uint64_t> offsets, std::chrono::milliseconds save_interval = kSaveInterval);
    ~DownloadRecord();
    DownloadRecord(const DownloadRecord&) = delete;
    DownloadRecord& operator=(const DownloadRecord&) = delete;

    // Piece `piece` now continues at `offset`.
    void advance(std::size_t piece, std::uint64_t offset);

    // Writes the record now; a failure is logged, and only costs a later resume.
    Status save();

private:
    Status save_locked();
    Status write_locked();

    std::filesystem::path file_;
    RemoteFile remote_;
    std::vector<PartRange> ranges_;
    std::mutex mutex_;
    std::vector<std::uint64_t> offsets_;
    bool dirty_ = false;
    std::condition_variable wake_;
    // Last: stops before what it saves goes away.
    StoppableThread saver_;
};

}  // namespace oi::transfer
