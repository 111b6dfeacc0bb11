// How a download is cut into pieces, which connection takes which piece, and what a server's
// answer to the size request says: no network needed.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "core/task.h"
#include "transfer/pieces.h"

namespace pieces_test {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Both ends of a range are inclusive, so a one-byte file is {0, 0}. The part size is rounded up
// and the last part takes what is left: 60 MiB + 1 bytes in three parts give 20 MiB + 1, 20 MiB +
// 1 and 20 MiB - 1 bytes.
TEST(SplitParts, SizesAndBoundaries) {
    using oi::transfer::PartRange;
    // As an end, this value leaves the range open. A total of 0 has no last byte to name, and
    // total - 1 would wrap round to this same number.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t total;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    };
    const std::vector<Case> cases = {
        {0, {{0, max}}},
        {1, {{0, 0}}},
        {50 * MiB, {{0, 50 * MiB - 1}}},
        {50 * MiB + 1, {{0, 25 * MiB}, {25 * MiB + 1, 50 * MiB}}},
        {60 * MiB + 1, {{0, 20 * MiB}, {20 * MiB + 1, 40 * MiB + 1}, {40 * MiB + 2, 60 * MiB}}},
        {200 * MiB,
         {{0, 50 * MiB - 1}, {50 * MiB, 100 * MiB - 1}, {100 * MiB, 150 * MiB - 1}, {150 * MiB, 200 * MiB - 1}}},
        {10'000 * MiB,
         {{0, 2500 * MiB - 1},
          {2500 * MiB, 5000 * MiB - 1},
          {5000 * MiB, 7500 * MiB - 1},
          {7500 * MiB, 10'000 * MiB - 1}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const PartRange& r : oi::transfer::split_parts(c.total)) got.emplace_back(r.start, r.end);
        EXPECT_EQ(got, c.ranges) << c.total;
    }
    // Another plan is followed the same way.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    // 121 / 4 rounded up is 31, so the parts hold 31, 31, 31 and 28 bytes. Parts of at most 30
    // bytes would have needed five, so this also shows the plan's 4 holding the count down.
    for (const PartRange& r : oi::transfer::split_parts(121, {50, 30, 4})) got.emplace_back(r.start, r.end);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 30}, {31, 61}, {62, 92}, {93, 120}}));
}

TEST(SplitPieces, EachPartInEqualPiecesInFileOrder) {
    using oi::transfer::PartRange;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    using Pieces = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    auto pieces = [](std::uint64_t total, const oi::transfer::PartPlan& plan) {
        Pieces got;
        for (const PartRange& r : oi::transfer::split_pieces(total, plan)) got.emplace_back(r.start, r.end);
        return got;
    };
    // The product's plan: a part of up to 34 MiB is one piece, so files up to 136 MiB keep their
    // four parts; 400 MiB is twelve pieces of a third of a part.
    EXPECT_EQ(pieces(0, oi::transfer::kPartPlan), (Pieces{{0, max}}));
    // A file that split_parts leaves whole stays one piece, even though 50 MiB is more than the 34
    // MiB at which the parts of a larger file are cut.
    EXPECT_EQ(pieces(50 * MiB, oi::transfer::kPartPlan), (Pieces{{0, 50 * MiB - 1}}));
    Pieces parts;
    // 136 MiB is the edge: its four parts are exactly 34 MiB each, so cutting into pieces must
    // give back the same ranges as split_parts.
    for (const PartRange& r : oi::transfer::split_parts(136 * MiB)) parts.emplace_back(r.start, r.end);
    EXPECT_EQ(pieces(136 * MiB, oi::transfer::kPartPlan), parts);
    // Each part is 100 MiB, which needs three pieces to stay within 34 MiB. A third of that is no
    // whole number of bytes, so the loop checks what must hold for the pieces rather than exact
    // ranges.
    const Pieces large = pieces(400 * MiB, oi::transfer::kPartPlan);
    ASSERT_EQ(large.size(), 12u);
    // The first byte not yet covered. Each piece has to start exactly here, which rules out gaps,
    // overlaps and a wrong order at once; after the loop it must equal the file size.
    std::uint64_t next = 0;
    for (const auto& [start, end] : large) {
        EXPECT_EQ(start, next);
        EXPECT_LE(end - start + 1, 34 * MiB);
        next = end + 1;
    }
    EXPECT_EQ(next, 400 * MiB);
    // Uneven parts are cut without gaps or overlaps, the last piece taking the remainder.
    EXPECT_EQ(pieces(121, {50, 30, 4, 16}),
              (Pieces{{0, 15}, {16, 30}, {31, 46}, {47, 61}, {62, 77}, {78, 92}, {93, 106}, {107, 120}}));
}

TEST(PieceSchedule, HandsOutTheMissingPiecesInFileOrderOnceEach) {
    using oi::transfer::PartRange;
    const std::vector<PartRange> pieces = {{0, 9}, {10, 19}, {20, 29}, {30, 39}, {40, 49}};
    // Piece 1 is complete from an earlier attempt and piece 3 half done: 1 is skipped, 3 is handed
    // out to continue.
    const std::vector<std::uint64_t> offsets = {0, 20, 20, 35, 40};
    oi::transfer::PieceSchedule schedule(pieces, offsets);
    std::vector<std::size_t> taken;
    while (auto next = schedule.next()) taken.push_back(*next);
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 2, 3, 4}));
    // The loop above has already been told once that nothing is left; asking again must give the
    // same answer and not start over.
    EXPECT_EQ(schedule.next(), std::nullopt);
}

TEST(PieceSchedule, StopEndsItForEveryConnection) {
    using oi::transfer::PartRange;
    std::vector<PartRange> pieces;
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        pieces.push_back({i * 10, i * 10 + 9});
        offsets.push_back(i * 10);
    }
    oi::transfer::PieceSchedule schedule(pieces, offsets);
    // Four connections take pieces at once; each piece goes to exactly one of them.
    std::vector<oi::Task<std::vector<std::size_t>>> connections;
    for (int i = 0; i < 4; ++i)
        connections.push_back(oi::Task<std::vector<std::size_t>>::spawn([&schedule] {
            std::vector<std::size_t> mine;
            while (auto next = schedule.next()) mine.push_back(*next);
            return mine;
        }));
    // A multiset keeps a piece that was handed out twice. 1000 entries in all and 1000 distinct
    // ones together mean that none was lost and none repeated.
    std::multiset<std::size_t> all;
    for (auto& connection : connections) {
        const std::vector<std::size_t> mine = connection.join().value();
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(std::set<std::size_t>(all.begin(), all.end()).size(), 1000u);

    // A fresh schedule, as the first one is used up. Taking piece 0 first proves there was work to
    // hand out, so the empty answer after stop() comes from the stop and not from a lack of
    // pieces.
    oi::transfer::PieceSchedule stopped(pieces, offsets);
    EXPECT_EQ(stopped.next(), 0u);
    stopped.stop();
    EXPECT_EQ(stopped.next(), std::nullopt);
}

TEST(SizeAnswer, WhatTheFirstByteSaysOfTheFile) {
    struct Case {
        std::string name;
        long status;
        oi::net::Headers headers;
        std::int64_t total_size;
        bool empty;
        bool ranges;
    };
    // In a 206 the size is the number after the slash: "bytes 0-0/3000" means 3000, while its
    // Content-Length of 1 counts only the byte sent. In a 200 the Content-Length is the whole
    // file. A total of 0 with empty false means the size is unknown, and -1 means the answer gives
    // no usable file.
    const std::vector<Case> cases = {
        {"a range", 206, {{"Content-Range", "bytes 0-0/3000"}, {"Content-Length", "1"}}, 3000, false, true},
        {"a range of unknown total", 206, {{"Content-Range", "bytes 0-0/*"}}, 0, false, true},
        {"an empty file", 416, {{"Content-Range", "bytes */0"}}, 0, true, true},
        {"ranges ignored", 200, {{"Content-Length", "3000"}}, 3000, false, false},
        {"ranges ignored, empty", 200, {{"Content-Length", "0"}}, 0, true, false},
        {"ranges ignored, no length", 200, {}, 0, false, false},
        {"a length that does not read", 200, {{"Content-Length", "x"}}, 0, false, false},
        {"refused", 404, {}, -1, false, true},
        {"a 416 for a file that is not empty", 416, {{"Content-Range", "bytes */10"}}, -1, false, true},
    };
    for (const auto& c : cases) {
        oi::net::HttpHead head;
        head.status = c.status;
        head.headers = c.headers;
        head.headers.emplace_back("ETag", "\"v1\"");
        const auto answer = oi::transfer::read_size_answer(head);
        EXPECT_EQ(answer.total_size, c.total_size) << c.name;
        EXPECT_EQ(answer.empty, c.empty) << c.name;
        EXPECT_EQ(answer.ranges, c.ranges) << c.name;
        // The ETag header is added to every head, but its value is only pinned down for answers
        // that describe a file; a refused one may carry it or not.
        if (c.total_size >= 0) {
            EXPECT_EQ(answer.etag, "\"v1\"") << c.name;
        }
    }
}

}  // namespace
}  // namespace pieces_test
