#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "net/http_client.h"
#include "transfer/prefix_hasher.h"

namespace oi::transfer {

// (name, bytes received so far by the current download of that name)
using ProgressMessage = std::pair<std::string, std::uint64_t>;
using ProgressSender = Sender<ProgressMessage>;

inline constexpr std::size_t kChannelCapacity = 100;
inline constexpr std::uint32_t kPartTries = 3;
inline constexpr const char* kDownloadError = "download error";

struct PartRange {
    std::uint64_t start;
    std::uint64_t end;  // inclusive; the largest value when the size is unknown
};

// How a download is cut into byte ranges: up to `single_part_limit` bytes it is one part; above
// that one part per `part_size` bytes, at most `max_parts`, all of equal size. The parts are the
// connections; each part is fetched as pieces of at most `piece_size` bytes, which the
// connections take in file order as they become free.
struct PartPlan {
    std::uint64_t single_part_limit;
    std::uint64_t part_size;
    std::uint64_t max_parts;
    std::uint64_t piece_size = std::numeric_limits<std::uint64_t>::max();
};

// The product's plan: at most 50 MiB is one part; above that one part per 30 MiB, at most four,
// fetched as pieces of at most 34 MiB. The pieces keep the four connections near the front of the
// file, so the digest, which can only grow from byte 0, follows the download instead of starting
// on three quarters of the file after the last byte (0.5 s for 400 MiB). Each further piece costs
// its connection a round trip; at 34 MiB that is a few percent of a piece even on a slow link.
inline constexpr PartPlan kPartPlan{50ull * 1024 * 1024, 30ull * 1024 * 1024, 4, 34ull * 1024 * 1024};

std::vector<PartRange> split_parts(std::uint64_t total_size, const PartPlan& plan = kPartPlan);

// The pieces of a download in file order: each part of split_parts cut into equal pieces of at
// most `plan.piece_size` bytes. A download in one part (an unknown size among them) is one piece.
std::vector<PartRange> split_pieces(std::uint64_t total_size, const PartPlan& plan = kPartPlan);

// No bound on a download's size beyond what the file system takes.
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// The last path segment of `url`, still percent-encoded, in lower case.
Result<std::string> get_file_name(const std::string& url);

struct ResumeFrom;

// Fetches `url` into `path` in up to four concurrent byte ranges, reporting the length of every
// piece written on `pieces`. Succeeds only when every byte of every range is in the file; a
// server that ignores ranges gets the file fetched in one stream instead. With `resume`, the
// progress of the ranges is recorded beside the file, and the ranges continue where an earlier
// attempt left them when `resume` says where that is. Without `ranges` (the server is known to
// ignore them) the file is fetched in one stream at once.
Status download_file_concurrent(const std::string& url, const net::Headers& headers, const std::filesystem::path& path,
                                const net::HttpClient& client, Sender<std::uint64_t> pieces, std::uint64_t total_size,
                                const PartPlan& plan = kPartPlan, std::uint64_t max_bytes = kNoSizeLimit,
                                PrefixHasher* hasher = nullptr, const ResumeFrom* resume = nullptr, bool ranges = true);

// Downloads `url` into `dir` under its own file name, learning the size first and sending
// (name, bytes so far) on `progress` as pieces arrive. Returns the file's path. A file announced
// as, or growing, larger than `max_bytes` fails the download.
Result<std::string> download_file(const std::string& name, const std::string& url, const std::string& dir,
                                  const net::HttpClient& client, const net::Headers& headers, ProgressSender progress,
                                  const PartPlan& plan = kPartPlan, std::uint64_t max_bytes = kNoSizeLimit);

struct DownloadedFile {
    std::string path;
    // The file's digest, computed while it arrived; absent when none was asked for or the
    // hashing could not follow.
    std::optional<std::string> digest;
    // Bytes that an earlier attempt or run had already fetched and that were not fetched again.
    std::uint64_t reused = 0;
};

// download_file, also hashing the file's contiguous prefix while the parts arrive, so its
// `digest` is known a moment after the last byte. Since the digest will tell a bad file, such a
// download also continues what an earlier attempt or run left in `dir` for the same file on the
// server (same URL, size and validators), down to reusing a complete file without a request for
// its bytes.
Result<DownloadedFile> download_file_verified(const std::string& name, const std::string& url, const std::string& dir,
                                              const net::HttpClient& client, const net::Headers& headers,
                                              ProgressSender progress, std::optional<DigestKind> digest,
                                              const PartPlan& plan = kPartPlan, std::uint64_t max_bytes = kNoSizeLimit);

}  // namespace oi::transfer
