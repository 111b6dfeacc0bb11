/*
 * Checks the JSON record of installed components and the helpers that find or make the folders
 * around it. Each test works in its own temporary directory, calls the install functions on real
 * paths there, then compares the returned text, the file on disk or the error message with an
 * exact expectation. Expected paths are built from the temporary directory, since its location
 * differs between runs. Process-wide settings such as the umask and HOME are changed only around
 * the calls that depend on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/state_files.h"
#include "support/test_support.h"

namespace {

using oi::LocalComponent;
using oi::test::read_file;
using oi::test::TempDir;
namespace fs = std::filesystem;

// The defaults let a test spell out only the fields it is about. No path is passed in: the one in
// the JSON comes from the install folder and the role.
LocalComponent component(std::string role, std::string version = "1.0", std::uint64_t size = 1, std::string md5 = "") {
    return LocalComponent{std::move(role), std::move(version), size, std::move(md5), std::nullopt};
}

TEST(StateFile, ExactCompactJsonInRecordOrder) {
    TempDir dir;
    const fs::path install = dir / "com.x";
    const fs::path state = dir / "componments.json";
    std::vector<LocalComponent> components = {
        component("core", "3.2.0", 73400320, "00112233445566778899aabbccddeeff"),
        component("résumé \"q\"", "1\\2", 0, ""),
        component("installer", "3.2.0", 5, "sha"),
    };
    ASSERT_TRUE(oi::install::write_components_json(state, install, components));
    // The path is spliced in unescaped, so the comparison holds only while the temporary path has
    // no character that JSON escapes.
    const std::string p = install.string();
    EXPECT_EQ(
        read_file(state),
        R"({"core":{"role":"core","version":"3.2.0","size":73400320,"md5":"00112233445566778899aabbccddeeff","path":")" +
            p + R"(/core"},"résumé \"q\"":{"role":"résumé \"q\"","version":"1\\2","size":0,"md5":"","path":")" + p +
            R"(/résumé \"q\""}})");

    ASSERT_TRUE(oi::install::write_components_json(state, install, {}));
    EXPECT_EQ(read_file(state), "{}");
    // Only the state file remains: the temporary file was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StateFile, LaterRoleWinsAndNodeModulesMayBeAnArchiveFile) {
    struct Case {
        bool directory;
        bool archive;
        std::string expected_leaf;
    };
    // The directory decides: when it exists the path ends in node_modules, with or without the
    // archive. Otherwise it ends in node_modules.asar, even if neither is there.
    for (const auto& c : {Case{false, false, "node_modules.asar"}, Case{false, true, "node_modules.asar"},
                          Case{true, false, "node_modules"}, Case{true, true, "node_modules"}}) {
        TempDir dir;
        fs::create_directory(dir / "install");
        if (c.directory) fs::create_directory(dir / "install" / "node_modules");
        if (c.archive) oi::test::write_file(dir / "install" / "node_modules.asar", "x");
        // The repeated role keeps its first position but takes the later values, so version 2 is
        // written before "other".
        auto text = oi::install::components_json(
            dir / "install", {component("node_modules", "1"), component("other"), component("node_modules", "2")});
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, R"({"node_modules":{"role":"node_modules","version":"2","size":1,"md5":"","path":")" +
                             (dir / "install" / c.expected_leaf).string() +
                             R"("},"other":{"role":"other","version":"1.0","size":1,"md5":"","path":")" +
                             (dir / "install" / "other").string() + R"("}})");
    }
}

TEST(StateFile, FailuresAreErrorsAndLeaveTheOldFile) {
    TempDir dir;
    const fs::path state = dir / "componments.json";
    oi::test::write_file(state, "old");
    auto bad_utf8 = oi::install::write_components_json(state, dir / "install", {component("\xff\xfe")});
    ASSERT_FALSE(bad_utf8);
    EXPECT_THAT(bad_utf8.error().message, ::testing::HasSubstr("not valid UTF-8"));

    ::chmod(dir.path().c_str(), 0555);
    // Mode 0555 on the folder blocks creating or renaming entries in it, whatever the state file's
    // own mode allows.
    if (::geteuid() != 0) {  // root writes anyway
        auto denied = oi::install::write_components_json(state, dir / "install", {component("core")});
        ASSERT_FALSE(denied);
        EXPECT_THAT(denied.error().message, ::testing::HasSubstr("Permission denied"));
    }
    ::chmod(dir.path().c_str(), 0755);
    // One check covers both failures above, the bad encoding and the denied write.
    EXPECT_EQ(read_file(state), "old");

    auto no_folder = oi::install::write_components_json(dir / "missing" / "componments.json", dir.path(), {});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message, "No such file or directory (os error 2)");
}

TEST(DataDirectories, MakeDirExistCreatesOnlyWhenNothingIsThere) {
    TempDir dir;
    oi::test::write_file(dir / "file", "x");
    // Pinned because the umask limits the mode of new directories: 0777 without 022 gives the 0755
    // expected below.
    const mode_t old_mask = ::umask(022);
    struct Case {
        fs::path path;
        bool ok;
    };
    // Order matters: the first case creates "a", which the second then finds in place. An existing
    // regular file also counts as success, but nothing can be made below it.
    for (const auto& [path, ok] : {Case{dir / "a" / "b" / "c", true}, Case{dir / "a", true}, Case{dir / "file", true},
                                   Case{dir / "file" / "below", false}}) {
        auto result = oi::install::make_dir_exist(path);
        EXPECT_EQ(result.has_value(), ok) << path;
        if (ok) {
            EXPECT_EQ(*result, path);
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
    // Looks at "b", a parent made on the way to "c", not the requested folder itself.
    struct stat info {};
    ::stat((dir / "a" / "b").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ::umask(old_mask);
}

TEST(DataDirectories, AppDataDirIsUnderApplicationSupport) {
    TempDir home;
    oi::test::ScopedEnv env("HOME", home.path().c_str());
    EXPECT_EQ(oi::install::get_appdata_dir("Quillet Harborline Video Downloader").value(),
              home.path() / "Library/Application Support/Quillet Harborline Video Downloader");
    EXPECT_EQ(oi::install::get_appdata_dir("a/b").value(), home.path() / "Library/Application Support/a/b");
    // Asking for the path creates nothing on disk.
    EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

}  // namespace
