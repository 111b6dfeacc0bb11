// The download cache as one process sees it: its run folders, what dead installers left, and the
// folders of the components being acquired. Two installer processes at once are the end-to-end
// tests' (Leftovers.*, Headless.TwoInstallersAtOnce).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "transfer/download_cache.h"

namespace download_cache_test {
namespace {

namespace fs = std::filesystem;
using oi::transfer::DownloadCache;
using oi::transfer::RoleFolder;

TEST(DownloadCache, ARunKeepsItsFolderForTheNextRunOfItsProcess) {
    oi::test::TempDir data;
    auto cache = DownloadCache::open(data / "installer-cache");
    ASSERT_TRUE(cache) << cache.error().message;
    fs::path first;
    {
        auto run = cache->claim_run_folder(data / ".install.lock");
        ASSERT_TRUE(run) << run.error().message;
        first = run->path();
        EXPECT_EQ(first, data / "installer-cache" / "1");
        EXPECT_TRUE(fs::is_directory(first));
        fs::create_directories(first / "core");
        oi::test::write_file(first / "core" / "half.7z", "half");
        // A second run at the same time (another command of this process) takes the next folder.
        auto beside = cache->claim_run_folder(data / ".install.lock");
        ASSERT_TRUE(beside);
        EXPECT_EQ(beside->path(), data / "installer-cache" / "2");
    }
    // A Retry continues where the failed run left its bytes.
    auto retry = cache->claim_run_folder(data / ".install.lock");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->path(), first);
    EXPECT_EQ(oi::test::read_file(first / "core" / "half.7z"), "half");
}

TEST(DownloadCache, WhatDeadInstallersLeftGoesAndNothingElse) {
    oi::test::TempDir data;
    const fs::path root = data / "installer-cache";
    oi::test::TempDir elsewhere;
    oi::test::write_file(elsewhere / "photo.jpg", "photo");
    fs::create_directories(root / "7" / "core");
    fs::create_directories(root / "8");
    // A dead installer's folder and its lock file, which no process holds.
    oi::test::write_file(root / "7" / "core" / "core.7z", "old");
    oi::test::write_file(root / "7.lock", "");
    // A numbered folder without a lock file, and a link with a lock file: not an installer's.
    oi::test::write_file(root / "8" / "keep", "keep");
    fs::create_directory_symlink(elsewhere.path(), root / "9");
    oi::test::write_file(root / "9.lock", "");
    oi::test::LogCapture logs;
    auto cache = DownloadCache::open(root);
    ASSERT_TRUE(cache);
    auto run = cache->claim_run_folder(data / ".install.lock");
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_FALSE(fs::exists(root / "7"));
    EXPECT_FALSE(fs::exists(root / "7.lock"));
    EXPECT_TRUE(logs.contains("removed the downloads of an installer that no longer runs"));
    EXPECT_EQ(oi::test::read_file(root / "8" / "keep"), "keep");
    EXPECT_EQ(oi::test::read_file(elsewhere / "photo.jpg"), "photo");
    EXPECT_TRUE(logs.contains("in the download folder is not one an installer made: left alone"));
}

TEST(DownloadCache, ALinkInPlaceOfTheCacheIsRemovedNotFollowed) {
    oi::test::TempDir data;
    oi::test::TempDir elsewhere;
    oi::test::write_file(elsewhere / "photo.jpg", "photo");
    fs::create_directory_symlink(elsewhere.path(), data / "installer-cache");
    oi::test::LogCapture logs;
    auto cache = DownloadCache::open(data / "installer-cache");
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_FALSE(fs::is_symlink(data / "installer-cache"));
    EXPECT_TRUE(fs::is_directory(data / "installer-cache"));
    EXPECT_EQ(oi::test::read_file(elsewhere / "photo.jpg"), "photo");
    EXPECT_TRUE(logs.contains("is a link, not a folder the installer made"));
    // A file in its place is no folder of the installer's: the run fails instead of using it.
    oi::test::write_file(data / "other-cache", "a file");
    auto file = DownloadCache::open(data / "other-cache");
    ASSERT_FALSE(file);
}

TEST(RoleFolder, TwoAcquisitionsOfOneRoleNeverShareAFolder) {
    oi::test::TempDir run;
    {
        const RoleFolder first(run.path(), "core");
        const RoleFolder second(run.path(), "core");
        const RoleFolder other(run.path(), "media");
        EXPECT_EQ(first.path(), run / "core");
        EXPECT_EQ(second.path(), run / "core-2");
        EXPECT_EQ(other.path(), run / "media");
    }
    // Released with their acquisitions: the next one of the role has its own name again.
    const RoleFolder next(run.path(), "core");
    EXPECT_EQ(next.path(), run / "core");
}

}  // namespace
}  // namespace download_cache_test
