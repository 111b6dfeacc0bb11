#pragma once

// How a download is cut into byte ranges, which connection fetches which piece next, and what a
// server's answer says about the file: the parts of a download that need no network to reason about.

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace oi::transfer {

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

// Hands the pieces of a download to the connections in file order, skipping what an earlier
// attempt completed, until stopped (one piece failed for good, or the server turned out to ignore
// ranges). `offsets[i]` is the first byte piece i still misses; both must outlive the schedule.
class PieceSchedule {
public:
    PieceSchedule(const std::vector<PartRange>& pieces, const std::vector<std::uint64_t>& offsets)
        : pieces_(pieces), offsets_(offsets) {}

    // The next piece a free connection takes; none once every piece is taken or after stop().
    std::optional<std::size_t> next();
    void stop();

private:
    const std::vector<PartRange>& pieces_;
    const std::vector<std::uint64_t>& offsets_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    bool stopped_ = false;
};

// The first byte of a "Content-Range: bytes a-b/c" header.
std::optional<std::uint64_t> content_range_start(const net::HttpHead& head);

// The total of a "Content-Range: bytes a-b/c" or "bytes */c" header; none when it is "*" or
// missing.
std::optional<std::uint64_t> content_range_total(const net::HttpHead& head);

// What the answer to "Range: bytes=0-0" says about the file.
struct SizeAnswer {
    std::int64_t total_size = 0;  // -1: refused; 0: unknown, or empty when `empty`
    bool empty = false;
    bool ranges = true;  // false: the server ignores ranges and sends the whole file
    std::string etag;
    std::string last_modified;
};

// A 206 names the size in its Content-Range and costs one byte; a 416 "bytes */0" is an empty
// file; a 200 is a server that ignores ranges, whose Content-Length is the size; any other status
// refuses the file.
SizeAnswer read_size_answer(const net::HttpHead& head);

}  // namespace oi::transfer
