/*
 * Turns a file size into the byte ranges to request, and response headers into facts about the
 * file. A size is cut into parts, the parts into pieces, and a mutex-guarded schedule gives out
 * the piece indexes one at a time. Numbers read from headers are optional, so an unreadable value
 * stays distinct from a real 0.
 */
#include "transfer/pieces.h"

#include <algorithm>
#include <charconv>

namespace oi::transfer {

namespace {

// The whole text must be digits: a sign, a space, trailing characters or a value past 64 bits
// gives none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<PartRange> split_parts(std::uint64_t total_size, const PartPlan& plan) {
    std::uint64_t parts = 1;
    std::uint64_t part_size = total_size;
    if (total_size > plan.single_part_limit) {
        // Both divisions round up: under the default plan 70 MiB makes 3 parts and 100 MiB makes 4
        // of 25 MiB. The last part stops at the file's end, so it may be slightly shorter.
        parts = std::min((total_size + plan.part_size - 1) / plan.part_size, plan.max_parts);
        part_size = (total_size + parts - 1) / parts;
    }
    std::vector<PartRange> ranges;
    for (std::uint64_t i = 0; i < parts; ++i) {
        // Unsigned wrap-around is intended: an unknown size (0) asks for everything.
        const std::uint64_t end = i + 1 == parts ? total_size - 1 : (i + 1) * part_size - 1;
        ranges.push_back({i * part_size, end});
    }
    return ranges;
}

std::vector<PartRange> split_pieces(std::uint64_t total_size, const PartPlan& plan) {
    std::vector<PartRange> parts = split_parts(total_size, plan);
    // One connection already hashes its bytes as they come; pieces would only cost it requests.
    if (parts.size() == 1 || plan.piece_size == 0) return parts;
    std::vector<PartRange> pieces;
    for (const PartRange& part : parts) {
        // An unknown size has already returned as one part; here its length would wrap to 0 and
        // count, the divisor below, would be 0. By default a 100 MiB part becomes 3 pieces of a
        // third each, not 34, 34 and 32.
        const std::uint64_t length = part.end - part.start + 1;
        const std::uint64_t count = length / plan.piece_size + (length % plan.piece_size != 0 ? 1 : 0);
        const std::uint64_t piece = (length + count - 1) / count;
        for (std::uint64_t start = part.start; start <= part.end; start += piece)
            pieces.push_back({start, std::min(start + piece - 1, part.end)});
    }
    return pieces;
}

// A complete piece has its offset at end + 1 and is skipped. The index only moves forward, so no
// piece is handed out twice, not even one that failed.
std::optional<std::size_t> PieceSchedule::next() {
    std::lock_guard lock(mutex_);
    while (!stopped_ && next_ < pieces_.size() && offsets_[next_] > pieces_[next_].end) ++next_;
    if (stopped_ || next_ == pieces_.size()) return std::nullopt;
    return next_++;
}

void PieceSchedule::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

std::optional<std::uint64_t> content_range_start(const net::HttpHead& head) {
    auto value = head.header("Content-Range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    std::string_view rest = value->substr(6);
    return parse_u64(rest.substr(0, rest.find('-')));
}

std::optional<std::uint64_t> content_range_total(const net::HttpHead& head) {
    auto value = head.header("Content-Range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    const std::size_t slash = value->rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_u64(value->substr(slash + 1));
}

SizeAnswer read_size_answer(const net::HttpHead& head) {
    SizeAnswer answer;
    if (head.status == 206) {
        // Capped so that a huge total cannot turn negative in the cast and pass for the refusal
        // value -1.
        answer.total_size = static_cast<std::int64_t>(
            std::min<std::uint64_t>(content_range_total(head).value_or(0), std::numeric_limits<std::int64_t>::max()));
    } else if (head.status == 416 && content_range_total(head) == 0) {
        // The size stays 0 here, so this flag alone tells an empty file from an unknown size.
        answer.empty = true;
    } else if (head.status < 200 || head.status > 299) {
        answer.total_size = -1;
        return answer;
    } else {
        answer.ranges = false;
        auto header = head.header("Content-Length");
        std::int64_t length = 0;
        // A length that does not read is no length: the size is unknown, not 0.
        const bool read =
            header && std::from_chars(header->data(), header->data() + header->size(), length).ec == std::errc();
        answer.total_size = read ? std::max<std::int64_t>(length, 0) : 0;
        answer.empty = read && length == 0;
    }
    answer.etag = head.header("ETag").value_or("");
    answer.last_modified = head.header("Last-Modified").value_or("");
    return answer;
}

}  // namespace oi::transfer
