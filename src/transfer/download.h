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
#include "transfer/pieces.h"
#include "transfer/prefix_hasher.h"
#include "transfer/resume.h"

namespace oi::transfer {

// (name, bytes received so far by the current download of that name)
using ProgressMessage = std::pair<std::string, std::uint64_t>;
using ProgressSender = Sender<ProgressMessage>;

inline constexpr std::size_t kChannelCapacity = 100;
inline constexpr std::uint32_t kPartTries = 3;
inline constexpr const char* kDownloadError = "download error";

// No bound on a download's size beyond what the file system takes.
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// The last path segment of `url`, still percent-encoded, in lower case.
Result<std::string> get_file_name(const std::string& url);

// One download of a file of known (or unknown, 0) size into `path`, in up to four concurrent
// byte ranges, as download_file_verified hands it over once it has asked for the size.
struct DownloadRequest {
    std::string url;  // where every piece is asked: the end of the location's redirects
    net::Headers headers;
    std::filesystem::path path;
    net::HttpClient client;
    std::uint64_t total_size = 0;  // 0: unknown, one open range from byte 0
    PartPlan plan = kPartPlan;
    std::uint64_t max_bytes = kNoSizeLimit;
    // Hashes the file's prefix as it grows; none: no digest is asked for.
    PrefixHasher* hasher = nullptr;
    // Records the pieces' progress beside the file, and continues where the record says when it
    // names offsets; none: nothing is recorded.
    std::optional<ResumeFrom> resume;
    // False: the server is known to ignore ranges, and the file comes in one stream at once.
    bool ranges = true;
};

// Fetches the request's file, reporting the length of every piece written on `pieces`. Succeeds
// only when every byte of every range is in the file; a server that turns out to ignore ranges
// gets the file fetched in one stream instead.
Status download_file_concurrent(const DownloadRequest& request, Sender<std::uint64_t> pieces);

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
