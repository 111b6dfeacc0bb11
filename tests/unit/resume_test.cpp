#include "transfer/resume.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace oi::transfer {
namespace {

namespace fs = std::filesystem;
using Offsets = std::vector<std::uint64_t>;

const RemoteFile kRemote{"http://127.0.0.1/core.7z?t=2", 1000, "\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT"};
const std::vector<PartRange> kRanges{{0, 249}, {250, 499}, {500, 749}, {750, 999}};

TEST(RemoteFile, IfRangeTakesAStrongValidatorOnly) {
    struct Case {
        std::string etag, last_modified;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "\"abc\""},
        {"W/\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
        {"W/\"abc\"", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ((RemoteFile{"u", 1, c.etag, c.last_modified}.if_range()), c.expected) << c.etag;
}

TEST(DownloadRecord, ARecordIsUsedOnlyForTheSameFileWhoseBytesAreStillThere) {
    struct Case {
        std::string name;
        // Changes what the record or the file say after a record of kRemote with `saved` was written.
        std::function<void(const fs::path& file, RemoteFile& remote, std::vector<PartRange>& ranges)> change;
        std::optional<Offsets> expected;
    };
    const Offsets saved{250, 400, 500, 1000};
    const std::vector<Case> cases = {
        {"the same download", [](auto&, auto&, auto&) {}, saved},
        {"another URL", [](auto&, RemoteFile& r, auto&) { r.url += "3"; }, std::nullopt},
        {"another size", [](auto&, RemoteFile& r, auto&) { r.size = 1001; }, std::nullopt},
        {"another ETag", [](auto&, RemoteFile& r, auto&) { r.etag = "\"abd\""; }, std::nullopt},
        {"another date", [](auto&, RemoteFile& r, auto&) { r.last_modified = "x"; }, std::nullopt},
        {"other ranges",
         [](auto&, auto&, std::vector<PartRange>& p) {
             p = {{0, 999}};
         },
         std::nullopt},
        {"a file cut short", [](const fs::path& f, auto&, auto&) { fs::resize_file(f, 999); }, std::nullopt},
        {"the file is gone", [](const fs::path& f, auto&, auto&) { fs::remove(f); }, std::nullopt},
        {"a torn record",
         [](const fs::path& f, auto&, auto&) {
             const std::string text = test::read_file(record_path(f));
             test::write_file(record_path(f), text.substr(0, text.size() / 2));
         },
         std::nullopt},
        {"not a record", [](const fs::path& f, auto&, auto&) { test::write_file(record_path(f), "[1,2]"); },
         std::nullopt},
        {"an offset past its range",
         [](const fs::path& f, auto&, auto&) {
             DownloadRecord(f, kRemote, kRanges, {251, 250, 500, 750}).save().value();
         },
         std::nullopt},
        {"an offset before its range",
         [](const fs::path& f, auto&, auto&) {
             DownloadRecord(f, kRemote, kRanges, {0, 249, 500, 750}).save().value();
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path file = dir / "core.7z";
        test::write_file(file, std::string(1000, 'x'));
        DownloadRecord(file, kRemote, kRanges, saved).save().value();
        RemoteFile remote = kRemote;
        std::vector<PartRange> ranges = kRanges;
        c.change(file, remote, ranges);
        EXPECT_EQ(load_record(file, remote, ranges), c.expected) << c.name;
    }
}

TEST(DownloadRecord, ProgressIsSavedInTheBackgroundAndExactlyOnDemand) {
    test::TempDir dir;
    const fs::path file = dir / "core.7z";
    test::write_file(file, std::string(1000, 'x'));
    {
        DownloadRecord record(file, kRemote, kRanges, {0, 250, 500, 750}, std::chrono::hours(1));
        record.advance(1, 300);  // not due yet: kept in memory
        EXPECT_FALSE(fs::exists(record_path(file)));
        record.save().value();
        EXPECT_EQ(load_record(file, kRemote, kRanges), (Offsets{0, 300, 500, 750}));
        // No temporary file is left beside them.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"core.7z", "core.7z.resume.json"}));
    }
    {
        // Saved while nothing else happens, as when every part is stalled.
        DownloadRecord record(file, kRemote, kRanges, {0, 300, 500, 750}, std::chrono::milliseconds(5));
        record.advance(3, 900);
        EXPECT_TRUE(test::wait_until([&] { return load_record(file, kRemote, kRanges) == Offsets{0, 300, 500, 900}; }));
    }
    discard_download(file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(record_path(file)));
}

}  // namespace
}  // namespace oi::transfer
