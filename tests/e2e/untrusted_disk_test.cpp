// What the installer finds on disk is checked before it acts on it: anyone who may write to the
// user's data folder can leave links, folders and journals there, and the installer must neither
// delete what they lead to nor hand a path it did not plan to the administrator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sandbox.h"
#include "support/test_support.h"

namespace {

using namespace sandbox;
using ::testing::HasSubstr;

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

TEST(UntrustedDisk, TheDownloadCleanupTouchesOnlyFoldersTheInstallerMade) {
    Sandbox s;
    // Photos somewhere else, which a link at the cache's place leads to, with numbered folders
    // like the installer's own.
    const fs::path photos = s.root / "photos";
    for (const char* folder : {"2024", "1"}) fs::create_directories(photos / folder);
    write_file(photos / "2024" / "IMG_0001.jpg", "a photo");
    write_file(photos / "1" / "notes.txt", "notes");
    write_file(photos / "3.lock", "");
    fs::create_directories(s.data_root());
    fs::create_symlink(photos, s.data_root() / "installer-cache");
    const Snapshot photos_before = [&] {
        Snapshot snapshot;
        add_tree(snapshot, photos, "photos");
        return snapshot;
    }();

    const Sandbox::Outcome first = s.install(s.publish({.version = "1"}));
    ASSERT_EQ(first.exit_code, 0) << first.log;
    EXPECT_THAT(first.log, HasSubstr("is a link, not a folder the installer made"));
    Snapshot photos_after;
    add_tree(photos_after, photos, "photos");
    EXPECT_EQ(photos_after, photos_before);
    EXPECT_FALSE(fs::is_symlink(s.data_root() / "installer-cache"));

    // A folder with a number for a name that no installer made, beside the real ones, stays.
    fs::create_directories(s.data_root() / "installer-cache" / "7");
    write_file(s.data_root() / "installer-cache" / "7" / "mine.txt", "mine");
    const Sandbox::Outcome second = s.install(s.publish({.version = "2"}));
    ASSERT_EQ(second.exit_code, 0) << second.log;
    EXPECT_EQ(read_file(s.data_root() / "installer-cache" / "7" / "mine.txt"), "mine");
    EXPECT_THAT(second.log, HasSubstr("is not one an installer made: left alone"));
}

TEST(UntrustedDisk, AJournalNamingForeignPathsIsNeverReplayed) {
    if (!is_root()) GTEST_SKIP() << "needs root to play the administrator";
    struct Case {
        std::string name;
        // The journal's lines, given the victim folder and the sandbox.
        std::function<std::string(const fs::path& victim, const Sandbox& s)> lines;
    };
    const std::vector<Case> cases = {
        {"a folder to undo", [](const fs::path& v, const Sandbox&) { return "put " + hex(v.string()) + " -\n"; }},
        {"a committed move over the bundle",
         [](const fs::path& v, const Sandbox& s) {
             return "put " + hex(s.bundle().string()) + " " + hex(v.string()) + "\ncommitted\n";
         }},
        {"a committed deletion of a set-aside copy elsewhere",
         [](const fs::path& v, const Sandbox& s) {
             return "put " + hex((s.data_root() / kAppId / "core").string()) + " " + hex(v.string()) + "\ncommitted\n";
         }},
        {"a committed swap of a staged bundle from elsewhere",
         [](const fs::path& v, const Sandbox& s) {
             return "put " + hex(s.bundle().string()) + " -\nswap " + hex(s.bundle().string()) + " " +
                    hex((v / s.bundle().filename()).string()) + "\ncommitted\n";
         }},
        {"a path that climbs out of the install directory",
         [](const fs::path& v, const Sandbox& s) {
             return "put " + hex((s.data_root() / kAppId / ".." / ".." / ".." / v.filename()).string()) + " -\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        ASSERT_EQ(s.install(s.publish({.version = "1"})).exit_code, 0);
        s.make_standard_user();
        Administrator admin(s);
        const fs::path victim = s.root / "victim";
        fs::create_directories(victim / (std::string(kName) + ".app"));
        write_file(victim / "keep.txt", "keep");
        write_file(victim / (std::string(kName) + ".app") / "keep.txt", "keep");
        const Snapshot before = s.snapshot();
        const fs::path folder = s.data_root() / ".install-transaction";
        fs::create_directories(folder);
        write_file(folder / "journal", c.lines(victim, s));
        run_or_fail("chown", {"-R", "65534:65534", folder.string()});

        const Sandbox::Outcome run = s.install(refused_base() + "/latest-mac.yml", true);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.log, HasSubstr("which no install of this product touches"));
        EXPECT_EQ(admin.prompts(), 0);
        EXPECT_EQ(read_file(victim / "keep.txt"), "keep");
        EXPECT_EQ(read_file(victim / (std::string(kName) + ".app") / "keep.txt"), "keep");
        EXPECT_EQ(s.snapshot(), before);
        EXPECT_TRUE(fs::exists(s.data_root() / "refused-install-journal"));
        EXPECT_FALSE(s.transaction_left());
    }
}

// A product whose feeds are signed: the feed of `version` with its signature.
std::string publish_signed(Sandbox& s, const oi::test::FeedSigner& key, const std::string& version) {
    s.publish({.version = version});
    const fs::path core = s.work / ("core-" + version + ".7z"), app = s.work / ("app-" + version + ".zip");
    const oi::test::Feed feed{
        .version = version,
        .bundle = {.url = "app.zip", .digest = "", .size = fs::file_size(app)},
        .components = {
            {.role = "core", .version = version, .url = "core.7z", .digest = "", .size = fs::file_size(core)}}};
    const std::string text = feed.yaml(), signature = key.signature_file(text);
    const std::string prefix = "/" + version;
    s.feed.route(prefix + "/latest-mac.yml", [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    s.feed.route(prefix + "/latest-mac.yml.sig",
                 [signature](const FixtureRequest&) { return FixtureResponse{.body = signature}; });
    return s.feed.url(prefix + "/latest-mac.yml");
}

std::vector<std::string> steps_in(const fs::path& trace) {
    std::vector<std::string> steps;
    std::istringstream lines(fs::exists(trace) ? read_file(trace) : "");
    for (std::string line; std::getline(lines, line);) steps.push_back(line);
    return steps;
}

TEST(UntrustedDisk, TheGuardAgainstOlderSignedFeedsOutlivesACutAfterTheCommit) {
    const oi::test::FeedSigner key;
    // The steps of an uncut install of 2.0.0 over 1.0.0, to cut at each one after the commit line.
    std::vector<std::string> after_commit;
    {
        Sandbox s;
        s.extra_environment = {"OI_FEED_PUBLIC_KEY=" + key.public_key()};
        ASSERT_EQ(s.install(publish_signed(s, key, "1.0.0")).exit_code, 0);
        s.extra_environment.push_back("OI_CRASH_TRACE=" + (s.work / "trace").string());
        ASSERT_EQ(s.install(publish_signed(s, key, "2.0.0")).exit_code, 0);
        const auto steps = steps_in(s.work / "trace");
        const auto committed = std::find(steps.begin(), steps.end(), "journal.committed");
        ASSERT_NE(committed, steps.end());
        for (auto it = committed; it != steps.end(); ++it)
            after_commit.push_back(std::to_string(it - steps.begin() + 1));
    }
    for (const auto& at : after_commit) {
        SCOPED_TRACE("cut at step " + at);
        Sandbox s;
        s.extra_environment = {"OI_FEED_PUBLIC_KEY=" + key.public_key()};
        ASSERT_EQ(s.install(publish_signed(s, key, "1.0.0")).exit_code, 0);
        s.extra_environment.push_back("OI_CRASH_AT=" + at);
        EXPECT_TRUE(s.install(publish_signed(s, key, "2.0.0")).killed);
        s.extra_environment.pop_back();
        // The next run finishes the install, whatever it then fails at ...
        EXPECT_EQ(s.install(refused_base() + "/latest-mac.yml").exit_code, 1);
        EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2.0.0");
        // ... and the older signed feed stays refused.
        const Sandbox::Outcome older = s.install(publish_signed(s, key, "1.0.0"));
        EXPECT_EQ(older.exit_code, 1);
        EXPECT_THAT(older.log, HasSubstr("older than the installed 2.0.0"));
        EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2.0.0");
    }
    // A version the installer cannot order is refused under a key: installed, it would turn the
    // guard off for every later feed.
    for (const std::string odd : {"v1.0.0", "1.0.0_hotfix"}) {
        SCOPED_TRACE(odd);
        Sandbox s;
        s.extra_environment = {"OI_FEED_PUBLIC_KEY=" + key.public_key()};
        ASSERT_EQ(s.install(publish_signed(s, key, "2.0.0")).exit_code, 0);
        const Sandbox::Outcome run = s.install(publish_signed(s, key, odd));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.log, HasSubstr("is not a version the installer can order"));
        EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2.0.0");
    }
}

}  // namespace
