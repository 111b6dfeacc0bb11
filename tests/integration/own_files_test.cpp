// Files the installer made earlier (download records, cached archives, the install journal) are
// used only while they are still what it made. Something else at their paths, a FIFO, a symbolic
// link or a second hard link, is removed and made afresh: it never blocks a run, and nothing is
// ever read from or written through it into another file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/task.h"
#include "install/installer.h"
#include "support/fixture_server.h"
#include "support/test_support.h"
#include "transfer/download.h"
#include "transfer/resume.h"

namespace {

using oi::test::direct_client;

namespace fs = std::filesystem;
using oi::test::FixtureServer;
using oi::test::read_file;
using oi::test::TempDir;
using oi::test::write_file;
using oi::transfer::ProgressMessage;

constexpr oi::transfer::PartPlan kSmallPlan{50 * 1024, 30 * 1024, 4};

// Runs the download on a task of its own while this thread takes the progress messages, then hands
// back the download's own result, so callers can check a failure themselves. The task captures
// `url` and `dir` by reference, which holds because it is joined before this function returns.
oi::Result<oi::transfer::DownloadedFile> download(const std::string& url, const fs::path& dir) {
    auto [sender, receiver] = oi::make_channel<ProgressMessage>(oi::transfer::kChannelCapacity);
    // The sender is moved into the task, and from there into the download, so this thread keeps no
    // usable sender while it waits for the channel to end.
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_file_verified("core", url, dir.string(), direct_client(), {}, std::move(s),
                                                    oi::transfer::DigestKind::md5_hex, kSmallPlan);
    });
    while (receiver.recv()) {
    }
    return task.join().value();
}

// The order matters: the test casts a value to an index into its `names` array.
enum class Thing { fifo, symlink, hard_link };

// Puts `thing` at `path`; a link points at (or shares the inode of) `other`.
void place(Thing thing, const fs::path& path, const fs::path& other) {
    std::error_code ec;
    // mkfifo and both link calls fail if the path is taken, and one setup has a finished archive
    // there. The error code is ignored, as having nothing to remove is fine.
    fs::remove(path, ec);
    switch (thing) {
        case Thing::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        case Thing::symlink: fs::create_symlink(other, path); break;
        // This raises the link count of `other` to 2, so `is_own_file(other)` is false until the
        // link at `path` is gone.
        case Thing::hard_link: fs::create_hard_link(other, path); break;
    }
}

// lstat looks at the path itself, so a symbolic link to a regular file is refused. A missing path
// also gives false.
bool is_own_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

TEST(OwnFiles, SomethingElseAtTheirPathsIsReplacedNeverUsed) {
    FixtureServer server;
    const std::string body(100 * 1024, 'b');
    server.serve_file("/core.7z", body);
    const std::string url = server.url("/core.7z");
    const std::string other_text = "another file of the user's";

    struct Place {
        std::string name;
        // Sets the place up in `dir` (the cache folder, or the data root), with `thing` at it.
        std::function<void(const fs::path& dir, Thing thing, const fs::path& other)> setup;
        // Runs what uses the place; then checks what it made.
        std::function<void(const fs::path& dir)> run;
    };
    const std::vector<Place> places = {
        {"the download record",
         [&](const fs::path& dir, Thing thing, const fs::path& other) {
             place(thing, oi::transfer::record_path(dir / "core.7z"), other);
         },
         [&](const fs::path& dir) {
             auto downloaded = download(url, dir);
             ASSERT_TRUE(downloaded) << downloaded.error().message;
             EXPECT_EQ(read_file(dir / "core.7z"), body);
             EXPECT_TRUE(is_own_file(oi::transfer::record_path(dir / "core.7z")));
         }},
        {"the cached archive, with a record that claims nothing of it yet",
         [&](const fs::path& dir, Thing thing, const fs::path& other) {
             // A real download comes first, so that there is a genuine record to edit and only the
             // archive is out of place.
             ASSERT_TRUE(download(url, dir));
             const fs::path record = oi::transfer::record_path(dir / "core.7z");
             auto json = nlohmann::json::parse(read_file(record));
             // Each part's third element is set to its first: a part that begins with 51200 then
             // holds 51200 in both, whatever progress it had noted.
             for (auto& part : json["parts"]) part[2] = part[0];
             write_file(record, json.dump());
             place(thing, dir / "core.7z", other);
         },
         [&](const fs::path& dir) {
             auto downloaded = download(url, dir);
             ASSERT_TRUE(downloaded) << downloaded.error().message;
             // Nothing may count as already downloaded, as what stood at the archive's path was
             // not the installer's.
             EXPECT_EQ(downloaded->reused, 0u);
             EXPECT_TRUE(is_own_file(dir / "core.7z"));
             EXPECT_EQ(read_file(dir / "core.7z"), body);
         }},
        {"the install journal",
         [&](const fs::path& dir, Thing thing, const fs::path& other) {
             // The folder has to exist first, as neither mkfifo nor the link calls create parent
             // folders.
             fs::create_directories(dir / oi::install::kTransactionDirName);
             place(thing, dir / oi::install::kTransactionDirName / "journal", other);
         },
         [&](const fs::path& dir) {
             const oi::install::InstallPaths paths{dir, dir / "install", dir / "componments.json",
                                                   dir / "Applications" / "Demo.app"};
             // Recovery has to clear the whole transaction folder, foreign journal included,
             // before `begin` makes a new one.
             oi::install::recover_interrupted_install(paths);
             EXPECT_FALSE(fs::exists(dir / oi::install::kTransactionDirName));
             auto transaction = oi::install::InstallTransaction::begin(paths);
             ASSERT_TRUE(transaction) << transaction.error().message;
             EXPECT_TRUE(is_own_file(dir / oi::install::kTransactionDirName / "journal"));
         }},
    };
    for (const auto& p : places) {
        // Three places times three things gives nine rounds, each in a fresh temporary folder.
        for (const Thing thing : {Thing::fifo, Thing::symlink, Thing::hard_link}) {
            const char* names[] = {"a FIFO", "a symbolic link", "a hard link"};
            SCOPED_TRACE(std::string(names[static_cast<int>(thing)]) + " at " + p.name);
            TempDir dir;
            // It lies outside the cache folder but under the same temporary one, since a hard link
            // cannot cross file systems.
            const fs::path other = dir / "other.txt";
            write_file(other, other_text);
            fs::create_directories(dir / "cache");
            // Capturing starts before the setup, so messages from both setup and run are searched
            // below.
            oi::test::LogCapture logs;
            p.setup(dir / "cache", thing, other);
            // An ASSERT inside a setup leaves only that function, so the test has to stop here
            // itself. HasFailure covers the whole test so far, so a failed check in an earlier
            // round ends it here too.
            if (HasFailure()) return;
            p.run(dir / "cache");
            // Unchanged text shows that nothing was written through the link, and the next check
            // that the file itself was kept, with its link count back at 1.
            EXPECT_EQ(read_file(other), other_text);
            EXPECT_TRUE(is_own_file(other));
            EXPECT_TRUE(logs.contains(std::string("is ") +
                                      (thing == Thing::fifo      ? "a FIFO"
                                       : thing == Thing::symlink ? "a symbolic link"
                                                                 : "a file with more than one link") +
                                      ", not a file the installer made: removed"))
                << logs.text();
        }
    }
}

}  // namespace
