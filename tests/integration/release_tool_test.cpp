// The maker's release tool, run as the built program: the feed it writes is what the installer's
// reader takes, with every digest and size right; what the installer would refuse is refused
// before a feed is written; the private key stays private; a signed release verifies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "feed/manifest.h"
#include "feed/signature.h"
#include "net/url.h"
#include "support/test_product.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oi::test::read_file;
using oi::test::TempDir;
using oi::test::write_file;
using testing::HasSubstr;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun release_tool(const std::vector<std::string>& args) {
    auto run = oi::run_process(OI_RELEASE_TOOL, args);
    if (!run) throw std::runtime_error("cannot start the release tool: " + run.error().message);
    return {run->exit_code.value_or(-1), run->standard_output, run->standard_error};
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<unsigned>(info.st_mode & 07777);
}

// A release folder with a bundle and three component archives. One name starts with "http",
// which the installer would take as an absolute location as written, and one holds a space and
// "#", which a URL would otherwise read as a fragment.
class ReleaseFolder : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder);
        oi::test::write_pattern(folder / "Harbor-3.2.0-mac.zip", 70000);
        oi::test::write_pattern(folder / "core-3.2.0.7z", 8193);
        write_file(folder / "http-proxy.7z", "proxy component");
        write_file(folder / "media #2.zip", "media");
    }

    std::vector<std::string> feed_args() const {
        return {"feed",
                "--version",
                "3.2.0",
                "--bundle",
                (folder / "Harbor-3.2.0-mac.zip").string(),
                "--component",
                "core=" + (folder / "core-3.2.0.7z").string(),
                "--component",
                "proxy:1.0.4=" + (folder / "http-proxy.7z").string(),
                "--component",
                "media=" + (folder / "media #2.zip").string()};
    }

    TempDir temp;
    fs::path folder = temp / "release";
    fs::path feed = folder / "latest-mac.yml";
};

TEST_F(ReleaseFolder, TheInstallersReaderTakesTheFeedWithEveryDigestAndSize) {
    const ToolRun run = release_tool(feed_args());
    ASSERT_EQ(run.status, 0) << run.err;

    const auto config = oi::feed::read_config(read_file(feed));
    ASSERT_TRUE(config) << config.error().message;
    const auto base = oi::net::parse_url("http://127.0.0.1:8000/feeds/mac/latest-mac.yml").value();
    const auto normal = oi::feed::normalize_config(*config, base);
    ASSERT_TRUE(normal) << normal.error().message;
    EXPECT_EQ(normal->version, "3.2.0");

    struct Expected {
        std::string role, version, file, url;
    };
    const Expected expected[] = {
        {"core", "3.2.0", "core-3.2.0.7z", "http://127.0.0.1:8000/feeds/mac/core-3.2.0.7z"},
        {"proxy", "1.0.4", "http-proxy.7z", "http://127.0.0.1:8000/feeds/mac/http-proxy.7z"},
        {"media", "3.2.0", "media #2.zip", "http://127.0.0.1:8000/feeds/mac/media%20%232.zip"},
        {"installer", "3.2.0", "Harbor-3.2.0-mac.zip", "http://127.0.0.1:8000/feeds/mac/Harbor-3.2.0-mac.zip"},
    };
    ASSERT_EQ(normal->componments.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const oi::Component& component = normal->componments[i];
        SCOPED_TRACE(expected[i].role);
        EXPECT_EQ(component.role, expected[i].role);
        EXPECT_EQ(component.version, expected[i].version);
        EXPECT_EQ(component.url, expected[i].url);
        EXPECT_EQ(component.size, fs::file_size(folder / expected[i].file));
        // A one-shot digest of the whole file, not the streaming one the tool uses; 88 characters
        // is what makes the installer check SHA-512.
        EXPECT_EQ(component.md5, oi::test::sha512_of_file(folder / expected[i].file));
        EXPECT_EQ(component.md5.size(), 88u);
    }
    EXPECT_EQ(normal->files.at(0).sha512, oi::test::sha512_of_file(folder / "Harbor-3.2.0-mac.zip"));
    // The output folder defaults to the bundle's; nothing but the feed is left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);
}

TEST_F(ReleaseFolder, RefusesWhatTheInstallerWouldRefuseAndLeavesTheFeedAsItWas) {
    ASSERT_EQ(release_tool(feed_args()).status, 0);
    const std::string before = read_file(feed);
    fs::create_directories(temp / "elsewhere");
    write_file(temp / "elsewhere" / "other.7z", "x");
    fs::create_directories(folder / "sub.7z");
    // Links are refused wherever they point: out of the folder, or to an archive beside them.
    fs::create_symlink("/etc/hostname", folder / "evil.7z");
    fs::create_symlink("core-3.2.0.7z", folder / "alias.7z");
    write_file(folder / "empty.7z", "");
    const std::string core = (folder / "core-3.2.0.7z").string();
    const std::string bundle = (folder / "Harbor-3.2.0-mac.zip").string();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"feed", "--version", "3.2.0", "--bundle", bundle};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const Case cases[] = {
        {"a role with a slash", with({"--component", "a/b=" + core}), "invalid role \"a/b\""},
        {"a role with a backslash", with({"--component", "a\\b=" + core}), "invalid role \"a\\b\""},
        {"the parent folder as role", with({"--component", "..=" + core}), "invalid role \"..\""},
        {"the folder itself as role", with({"--component", ".=" + core}), "invalid role \".\""},
        {"an empty role", with({"--component", "=" + core}), "invalid role \"\""},
        {"the bundle's role", with({"--component", "installer=" + core}), "reserved for the application bundle"},
        {"a role with a line feed", with({"--component", "a\nb=" + core}), "control character"},
        {"a role that is not UTF-8", with({"--component", "a\xff=" + core}), "not valid UTF-8"},
        {"a duplicate role",
         with({"--component", "core=" + core, "--component", "core=" + (folder / "http-proxy.7z").string()}),
         "duplicate role \"core\""},
        {"a missing archive", with({"--component", "core=" + (folder / "none.7z").string()}),
         "none.7z: No such file or directory"},
        {"a folder as archive", with({"--component", "core=" + (folder / "sub.7z").string()}),
         "sub.7z is not a regular file"},
        {"an archive outside the feed's folder",
         with({"--component", "core=" + (temp / "elsewhere/other.7z").string()}), "is not in the feed's folder"},
        {"a missing bundle",
         {"feed", "--version", "3.2.0", "--bundle", (folder / "none.zip").string()},
         "the bundle: "},
        {"a link out of the folder", with({"--component", "core=" + (folder / "evil.7z").string()}),
         "evil.7z is a symbolic link"},
        {"a link to an archive beside it", with({"--component", "core=" + (folder / "alias.7z").string()}),
         "alias.7z is a symbolic link"},
        {"a link as the bundle",
         {"feed", "--version", "3.2.0", "--bundle", (folder / "evil.7z").string()},
         "the bundle: " + (folder / "evil.7z").string() + " is a symbolic link"},
        {"an empty archive", with({"--component", "core=" + (folder / "empty.7z").string()}),
         "empty.7z is empty (0 bytes)"},
        {"the feed as archive", with({"--component", "core=" + feed.string()}), "has the name of the feed"},
        {"a release version with a space",
         {"feed", "--version", "3.2 beta", "--bundle", bundle},
         "bad version \"3.2 beta\" for the release"},
        {"an empty release version", {"feed", "--version", "", "--bundle", bundle}, "bad version \"\""},
        {"a release version the installer cannot order",
         {"feed", "--version", "1.0.0_hotfix", "--bundle", bundle},
         "version \"1.0.0_hotfix\" of the release is not one the installer can order"},
        {"a release version with a leading v",
         {"feed", "--version", "v1.0.0", "--bundle", bundle},
         "is not one the installer can order"},
        {"a version that would end the download query", with({"--component", "core:1#2=" + core}),
         "bad version \"1#2\" for component \"core\""},
        {"a component without a file", with({"--component", "core"}), "expected ROLE[:VERSION]=FILE"},
        {"the version twice", with({"--version", "3.2.1"}), "--version is given more than once"},
        {"an expiry that has passed", with({"--expires", "2000-01-01"}), "--expires: the feed expired on 2000-01-01"},
        {"an expiry that is not a date", with({"--expires", "30.06.2027"}),
         "--expires: the feed's expiry \"30.06.2027\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = release_tool(c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.error));
        // One line that names the problem, no usage text.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(read_file(feed), before);
    }
}

TEST(ReleaseTool, ShowsItsUsageForMissingOrUnknownArguments) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{},
                                                                                      {"publish"},
                                                                                      {"keygen"},
                                                                                      {"feed", "--version", "1"},
                                                                                      {"sign", "feed.yml"},
                                                                                      {"verify", "--color", "x"}}) {
        const ToolRun run = release_tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr("usage: online-installer-release"));
    }
}

TEST(ReleaseTool, KeygenWritesAPrivateKeyOnlyTheOwnerCanReadAndNeverOverwritesOne) {
    TempDir temp;
    const fs::path key = temp / "release.pem";
    const fs::path pub = temp / "release.pem.pub";
    // The mode is set at creation, so even a permissive umask leaves the key private.
    const mode_t old_umask = ::umask(0);
    const ToolRun run = release_tool({"keygen", key.string()});
    ::umask(old_umask);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode_of(key), 0600u);
    const std::string pem = read_file(key);
    EXPECT_THAT(pem, testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    const std::string pem_body = pem.substr(28, 20);
    EXPECT_THAT(run.out, testing::Not(HasSubstr(pem_body)));
    EXPECT_THAT(run.out, testing::Not(HasSubstr("PRIVATE KEY-----")));

    const std::string public_text = read_file(pub);
    EXPECT_EQ(public_text.size(), 45u);
    EXPECT_TRUE(public_text.ends_with("\n"));
    EXPECT_TRUE(oi::feed::parse_public_key(public_text));
    EXPECT_THAT(run.out, HasSubstr(public_text));

    const ToolRun again = release_tool({"keygen", key.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("already exists"));
    EXPECT_EQ(read_file(key), pem);
    EXPECT_EQ(read_file(pub), public_text);

    // A stray public half is not overwritten either, and no private key is left without one.
    const fs::path lone = temp / "lone.pem";
    write_file(temp / "lone.pem.pub", "kept\n");
    const ToolRun lone_run = release_tool({"keygen", lone.string()});
    EXPECT_EQ(lone_run.status, 1);
    EXPECT_THAT(lone_run.err, HasSubstr("lone.pem.pub already exists"));
    EXPECT_FALSE(fs::exists(lone));
    EXPECT_EQ(read_file(temp / "lone.pem.pub"), "kept\n");
}

class SignedRelease : public ReleaseFolder {
protected:
    void SetUp() override {
        ReleaseFolder::SetUp();
        fs::create_directories(temp / "keys");
        ASSERT_EQ(release_tool({"keygen", key.string()}).status, 0);
        ASSERT_EQ(release_tool(feed_args()).status, 0);
    }
    fs::path key = temp / "keys" / "release.pem";
    fs::path pub = temp / "keys" / "release.pem.pub";
    fs::path signature = folder / "latest-mac.yml.sig";
};

TEST_F(SignedRelease, SignThenVerifyChecksTheSignatureAndEveryFile) {
    const ToolRun sign = release_tool({"sign", "--key", key.string(), feed.string()});
    ASSERT_EQ(sign.status, 0) << sign.err;
    const std::string signature_text = read_file(signature);
    EXPECT_EQ(signature_text.size(), 89u);
    EXPECT_EQ(signature_text.find('\n'), 88u);
    // What the installer will do with the two files.
    const auto key_value = oi::feed::parse_public_key(read_file(pub)).value();
    EXPECT_TRUE(oi::feed::verify_feed_signature(read_file(feed), signature_text, key_value));

    const ToolRun verify = release_tool({"verify", "--public-key", pub.string(), feed.string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    for (const char* file : {"core-3.2.0.7z", "http-proxy.7z", "media #2.zip", "Harbor-3.2.0-mac.zip"})
        EXPECT_THAT(verify.out, HasSubstr(file));
    // The key may be given as its text too.
    EXPECT_EQ(release_tool({"verify", "--public-key", read_file(pub), feed.string()}).status, 0);
}

TEST_F(SignedRelease, VerifyNamesEveryMismatch) {
    ASSERT_EQ(release_tool({"sign", "--key", key.string(), feed.string()}).status, 0);
    ASSERT_EQ(release_tool({"keygen", (temp / "keys" / "other.pem").string()}).status, 0);
    const std::string feed_text = read_file(feed);
    const std::string signature_text = read_file(signature);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string error;
        std::string key_file = "release.pem.pub";
    };
    const Case cases[] = {
        {"another key", [] {}, "does not match", "other.pem.pub"},
        {"a changed feed", [&] { write_file(feed, feed_text + "# comment\n"); }, "does not match"},
        {"no signature", [&] { fs::remove(signature); }, "is missing: the feed is not signed"},
        {"a broken signature file", [&] { write_file(signature, signature_text + signature_text); },
         "more than one line"},
        {"a component of another size", [&] { write_file(folder / "http-proxy.7z", "proxy"); },
         "proxy 1.0.4: " + (folder / "http-proxy.7z").string() + " is 5 bytes, the feed says 15"},
        {"a component changed in place", [&] { write_file(folder / "http-proxy.7z", "PROXY component"); },
         "proxy 1.0.4: the SHA-512 of"},
        {"a missing bundle", [&] { fs::remove(folder / "Harbor-3.2.0-mac.zip"); }, "installer 3.2.0: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string proxy = read_file(folder / "http-proxy.7z");
        const std::string bundle = read_file(folder / "Harbor-3.2.0-mac.zip");
        c.change();
        const ToolRun run =
            release_tool({"verify", "--public-key", (temp / "keys" / c.key_file).string(), feed.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.error));
        write_file(feed, feed_text);
        write_file(signature, signature_text);
        write_file(folder / "http-proxy.7z", proxy);
        write_file(folder / "Harbor-3.2.0-mac.zip", bundle);
    }
    EXPECT_EQ(release_tool({"verify", "--public-key", pub.string(), feed.string()}).status, 0);
}

TEST_F(SignedRelease, TheFeedsExpiryIsWrittenSignedAndReported) {
    const ToolRun never = release_tool({"sign", "--key", key.string(), feed.string()});
    ASSERT_EQ(never.status, 0) << never.err;
    EXPECT_THAT(release_tool({"verify", "--public-key", pub.string(), feed.string()}).out, HasSubstr("expires: never"));

    std::vector<std::string> args = feed_args();
    args.insert(args.end(), {"--expires", "2999-12-31T12:00:00Z"});
    ASSERT_EQ(release_tool(args).status, 0);
    EXPECT_EQ(oi::feed::read_config(read_file(feed)).value().expires, "2999-12-31T12:00:00Z");
    ASSERT_EQ(release_tool({"sign", "--key", key.string(), feed.string()}).status, 0);
    // The installer's key list during a key change: another key first, then the signing one.
    const oi::test::FeedSigner old_key;
    const ToolRun verify =
        release_tool({"verify", "--public-key", old_key.public_key() + "," + read_file(pub), feed.string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_THAT(verify.out, HasSubstr("expires: 2999-12-31T12:00:00Z (in "));

    // A feed signed before its date passed: verify says installers refuse it, sign will not sign it.
    const std::string written = read_file(feed);
    const std::string expired = "version: '3.2.0'\nexpires: '2000-01-01'\n" + written.substr(written.find("files:"));
    write_file(feed, expired);
    write_file(signature, old_key.signature_file(expired));
    const ToolRun late = release_tool({"verify", "--public-key", old_key.public_key(), feed.string()});
    EXPECT_EQ(late.status, 1);
    EXPECT_THAT(late.err, HasSubstr("the feed expired on 2000-01-01: installers refuse it"));
    const ToolRun resign = release_tool({"sign", "--key", key.string(), feed.string()});
    EXPECT_EQ(resign.status, 1);
    EXPECT_THAT(resign.err, HasSubstr("the feed expired on 2000-01-01"));
}

TEST_F(SignedRelease, SignRefusesAKeyOthersCanReadAndAFileThatIsNoFeed) {
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const ToolRun open_key = release_tool({"sign", "--key", key.string(), feed.string()});
    EXPECT_EQ(open_key.status, 1);
    EXPECT_THAT(open_key.err, HasSubstr("open to other users (mode 0640)"));
    EXPECT_FALSE(fs::exists(signature));

    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    write_file(folder / "notes.txt", "version: 1\n");
    const ToolRun not_feed = release_tool({"sign", "--key", key.string(), (folder / "notes.txt").string()});
    EXPECT_EQ(not_feed.status, 1);
    EXPECT_THAT(not_feed.err, HasSubstr("is not a feed the installer reads"));
    EXPECT_FALSE(fs::exists(folder / "notes.txt.sig"));

    fs::permissions(pub, fs::perms::owner_read | fs::perms::owner_write);
    const ToolRun public_as_private = release_tool({"sign", "--key", pub.string(), feed.string()});
    EXPECT_EQ(public_as_private.status, 1);
    EXPECT_THAT(public_as_private.err, HasSubstr("is not an unencrypted PEM private key"));
}

}  // namespace
