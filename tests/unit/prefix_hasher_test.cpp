/*
 * Writes files range by range, reports each range to a PrefixHasher and compares its digest with
 * one calculated from the finished file. The hasher is told only offsets and lengths, so it has to
 * read the bytes back from the file, on its own thread, while writing goes on. That sets the order
 * of calls: open() first, written() only after the bytes are in the file, reset() when the file
 * starts over, and finish() once the last writer is done.
 */
#include "transfer/prefix_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "transfer/digest.h"

namespace oi::transfer {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;  // offset, length

// A file written the way a download writes it: ranges at their offsets, in any order, each
// reported to the hasher once it is in the file.
class Download {
public:
    Download(const std::filesystem::path& path, std::string content)
        : path_(path), content_(std::move(content)), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
    ~Download() { ::close(fd_); }

    // Takes the bytes from the same offset in the source as in the file; passing other bytes
    // leaves wrong content behind, as an abandoned attempt would. pwrite uses no shared file
    // position, so several threads can write through one descriptor.
    void write(PrefixHasher& hasher, Range range, const std::string* bytes = nullptr) const {
        const std::string& source = bytes != nullptr ? *bytes : content_;
        ASSERT_EQ(::pwrite(fd_, source.data() + range.first, range.second, static_cast<off_t>(range.first)),
                  static_cast<ssize_t>(range.second));
        // Has to come after the write: once a range is reported, the hasher may read it at any
        // moment. A failed write returns above and reports nothing.
        hasher.written(range.first, range.second);
    }
    void truncate() const { ASSERT_EQ(::ftruncate(fd_, 0), 0); }
    void fill() const {
        ASSERT_EQ(::pwrite(fd_, content_.data(), content_.size(), 0), static_cast<ssize_t>(content_.size()));
    }
    const std::string& content() const { return content_; }

private:
    std::filesystem::path path_;
    std::string content_;
    int fd_;
};

// The fixed seed gives the same bytes on every call, and a shorter result is the beginning of a
// longer one.
std::string random_bytes(std::size_t size) {
    std::mt19937_64 generator(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// Cuts from..to into ranges of the given size, the last one shorter: 0 to 1'000'003 by 65536 gives
// 16 ranges, the last of 16963 bytes.
std::vector<Range> pieces(std::uint64_t from, std::uint64_t to, std::uint64_t size) {
    std::vector<Range> out;
    for (std::uint64_t offset = from; offset < to; offset += size) out.push_back({offset, std::min(size, to - offset)});
    return out;
}

TEST(PrefixHasher, TheDigestOfTheFileWhateverOrderTheRangesArriveIn) {
    // Not a multiple of four: a quarter is 250'000 bytes and 3 are left over, which the last part
    // of the interleaved case has to take.
    constexpr std::uint64_t kSize = 1'000'003;
    const std::uint64_t quarter = kSize / 4;
    struct Case {
        const char* name;
        std::vector<Range> order;
        bool prefix_hashed_before_finish;
    };
    std::vector<Range> backwards = pieces(0, kSize, 65536);
    std::reverse(backwards.begin(), backwards.end());
    std::vector<Range> interleaved;
    for (std::uint64_t i = 0; i < 8; ++i)
        for (std::uint64_t part = 0; part < 4; ++part) {
            // Each part advances by 31'250 bytes in turn, so three quarters of the ranges lie
            // ahead of the prefix. When part 0 is complete, the prefix goes from 218'750 straight
            // to 468'750, over what part 1 has already written.
            const std::uint64_t start = part * quarter + i * (quarter / 8);
            const std::uint64_t end = i == 7 ? (part == 3 ? kSize : (part + 1) * quarter) : start + quarter / 8;
            interleaved.push_back({start, end - start});
        }
    // The first half ends at 500'001. The repeated range runs from 250'000 to 500'100, so it
    // overlaps both what came before and the first 99 bytes of what follows; each byte may enter
    // the digest only once.
    std::vector<Range> restarted = pieces(0, kSize / 2, 40000);
    // A part that failed half-way and resumed reports some bytes a second time.
    restarted.push_back({kSize / 4, kSize / 4 + 100});
    for (auto piece : pieces(kSize / 2, kSize, 70000)) restarted.push_back(piece);
    // In the case with a gap, bytes 1000 to 1999 are never reported, so the prefix cannot pass
    // 1000 on its own and finish() has to read the rest from the file.
    const std::vector<Case> cases = {
        {"in order", pieces(0, kSize, 16384), true},
        {"last range first", backwards, true},
        {"four parts side by side", interleaved, true},
        {"a part resumed", restarted, true},
        {"a gap only the file fills", {{0, 1000}, {2000, kSize - 2000}}, false},
        {"nothing reported", {}, false},
    };
    for (const auto& c : cases) {
        for (DigestKind kind : {DigestKind::md5_hex, DigestKind::sha512_base64}) {
            test::TempDir dir;
            Download download(dir / "file", random_bytes(kSize));
            // Every byte is in place from the start, so what the hasher misses shows in the digest.
            download.fill();
            PrefixHasher hasher(kind);
            ASSERT_TRUE(hasher.open(dir / "file"));
            for (const Range& range : c.order) download.write(hasher, range);
            // The hasher's own thread follows the prefix without waiting for finish().
            if (c.prefix_hashed_before_finish) {
                EXPECT_TRUE(test::wait_until([&] { return hasher.hashed() == kSize; })) << c.name;
            }
            const auto expected = kind == DigestKind::md5_hex ? calc_md5((dir / "file").string(), false)
                                                              : calc_sha512((dir / "file").string(), true);
            const auto computed = hasher.finish();
            ASSERT_TRUE(computed && expected) << c.name;
            EXPECT_EQ(*computed, *expected) << c.name;
        }
    }
}

TEST(PrefixHasher, AFileWrittenAgainFromByteZeroForgetsWhatWasHashed) {
    // The single-stream fallback truncates the file and writes it again; bytes hashed from the
    // abandoned parts must not stay in the digest.
    test::TempDir dir;
    const std::string content = random_bytes(300'000);
    // Shifted by one byte on purpose: random_bytes(300'000) again would equal the content, and
    // bytes left over from the abandoned attempt would not change the digest.
    const std::string other = random_bytes(300'001).substr(1);
    Download download(dir / "file", content);
    PrefixHasher hasher(DigestKind::md5_hex);
    ASSERT_TRUE(hasher.open(dir / "file"));
    for (const Range& range : pieces(0, 150'000, 30'000)) download.write(hasher, range, &other);
    // Makes sure the abandoned bytes really are in the digest. Without the wait, reset() could
    // come before anything was hashed and would have nothing to forget.
    EXPECT_TRUE(test::wait_until([&] { return hasher.hashed() == 150'000u; }));
    download.truncate();
    hasher.reset();
    EXPECT_EQ(hasher.hashed(), 0u);
    for (const Range& range : pieces(0, content.size(), 50'000)) download.write(hasher, range);
    EXPECT_EQ(hasher.finish().value(), calc_md5((dir / "file").string(), false).value());
}

// Four writers report to one hasher at the same time. The file is not filled beforehand, so a byte
// hashed before it was written would spoil the digest. Each thread writes 1'000'000 bytes in 123
// ranges, the last of 576 bytes.
TEST(PrefixHasher, PartsOnFourThreads) {
    test::TempDir dir;
    constexpr std::uint64_t kSize = 4'000'000;
    Download download(dir / "file", random_bytes(kSize));
    PrefixHasher hasher(DigestKind::sha512_base64);
    ASSERT_TRUE(hasher.open(dir / "file"));
    std::vector<std::thread> parts;
    for (std::uint64_t part = 0; part < 4; ++part)
        parts.emplace_back([&, part] {
            for (const Range& range : pieces(part * kSize / 4, (part + 1) * kSize / 4, 8192))
                download.write(hasher, range);
        });
    // All writers must be done before finish(), or the digest would be taken from a file that is
    // still changing.
    for (auto& part : parts) part.join();
    EXPECT_EQ(hasher.finish().value(), calc_sha512((dir / "file").string(), true).value());
}

}  // namespace
}  // namespace oi::transfer
