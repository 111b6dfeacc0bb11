// A product whose feeds must be signed: the real installer, built without a key, given one the
// way a development build takes it (OI_FEED_PUBLIC_KEY), against loopback feed servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "e2e_product.h"
#include "feed/retrieval.h"
#include "install/state_files.h"
#include "support/test_support.h"

namespace {

using namespace e2e;
using oi::test::FeedSigner;
using ::testing::HasSubstr;
using ::testing::Not;

// The headless run ends with the page's text on its last line.
constexpr const char* kFailed = "get yml info failure";

// Takes the feed by value, so the caller's text stays as it was, and rewrites only the first
// match. The 9 is the length of "version: ": with from "2.0.0" it replaces 5 + 9 = 14 characters.
std::string with_version(std::string feed, const std::string& from, const std::string& to) {
    const auto at = feed.find("version: " + from);
    // EXPECT_NE records the failure but does not stop. With no match, the replace below throws
    // std::out_of_range, so a feed without the version cannot pass on unchanged.
    EXPECT_NE(at, std::string::npos);
    return feed.replace(at, from.size() + 9, "version: " + to);
}

// Runs one whole install per case. The signature is computed from the text that was meant to be
// served, and the text actually served may differ. Each case therefore changes one thing: the
// text, the signature file, the key, the installed version or the expiry.
TEST(SignedFeed, OnlyAFeedSignedByTheProductsKeyIsInstalled) {
    // other_key has two roles: a stranger's key in one case, and the older of the product's own
    // keys in the two-key case.
    const FeedSigner key, other_key;
    struct Case {
        std::string name;
        // What the feed location's .sig answers, given the feed's text; none: 404.
        std::function<std::optional<std::string>(const std::string& feed)> signature;
        bool installs;
        // Only the part of the log line after the feed's address, which is not known until the
        // server is running.
        std::string log_has;
        // Set up before the run: the installed version, a feed that differs from the signed one.
        std::optional<std::string> installed_version = std::nullopt;
        // The signature covers the feed with 2.0.0 while the one served says 2.0.1, so the length
        // is the same and a single byte differs.
        bool tampered = false;
        std::string expires = "";  // the feed's signed `expires`; empty: none
        // The product's keys: the one that signs alone, or an old one and then it.
        bool two_keys = false;
    };
    // Shared by the cases whose signature is missing, empty, malformed or made for another key or
    // text: the log reports them alike.
    const std::string not_signed = "is not signed by the product's key";
    // The initializers are positional, so the order of Case's fields matters here. The downgrade
    // and expiry cases carry a good signature, which leaves the version or the date as the only
    // ground for refusal.
    const std::vector<Case> cases = {
        {"a good signature", [&](const std::string& f) { return key.signature_file(f); }, true,
         "is signed by the product's key"},
        {"the same version installed already", [&](const std::string& f) { return key.signature_file(f); }, true,
         "is signed by the product's key", "2.0.0"},
        {"the feed changed by one byte", [&](const std::string& f) { return key.signature_file(f); }, false, not_signed,
         std::nullopt, true},
        {"no signature file", [](const std::string&) { return std::nullopt; }, false, not_signed},
        {"an empty signature file", [](const std::string&) { return ""; }, false, not_signed},
        {"a malformed signature file", [&](const std::string& f) { return "# signature\n" + key.signature_file(f); },
         false, not_signed},
        {"a signature by another key", [&](const std::string& f) { return other_key.signature_file(f); }, false,
         not_signed},
        {"the signature of another feed",
         [&](const std::string& f) { return key.signature_file(with_version(f, "2.0.0", "2.0.1")); }, false,
         not_signed},
        {"an older signed feed replayed", [&](const std::string& f) { return key.signature_file(f); }, false,
         "is version 2.0.0, older than the installed 2.10.0: refused as a downgrade", "2.10.0"},
        {"signed by the newer of the product's two keys", [&](const std::string& f) { return key.signature_file(f); },
         true, "is signed by the product's key", std::nullopt, false, "", true},
        {"a signed feed that has expired", [&](const std::string& f) { return key.signature_file(f); }, false,
         "is refused: the feed expired on 2000-01-01", std::nullopt, false, "2000-01-01"},
        {"a signed feed that expires in years", [&](const std::string& f) { return key.signature_file(f); }, true,
         "is signed by the product's key", std::nullopt, false, "'2999-12-31T23:59:59Z'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new product and feed server for each case: the checks that nothing was requested or
        // installed would otherwise see what an earlier case left behind.
        E2E e;
        // The signing key comes second in the comma-separated list, so an installer that tried
        // only the first key would fail the two-key case.
        e.feed_key = c.two_keys ? other_key.public_key() + "," + key.public_key() : key.public_key();
        std::string signed_text = e.feed_text(e.core_md5);
        // Goes in after the feed's first line and before signing, so the signature covers the
        // expiry too. The value is inserted as it stands, which is why one case brings its own
        // YAML quotes.
        if (!c.expires.empty()) signed_text.insert(signed_text.find('\n') + 1, "expires: " + c.expires + "\n");
        const std::string served = c.tampered ? with_version(signed_text, "2.0.0", "2.0.1") : signed_text;
        e.feed.serve_file("/core.7z", read_file(e.archives / "core.7z"));
        e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"));
        e.feed.route("/latest-mac.yml", [served](const FixtureRequest&) { return FixtureResponse{.body = served}; });
        // Made from signed_text, not from served; in the tampered case that difference is the
        // whole point.
        const auto signature = c.signature(signed_text);
        // No value answers 404, while an empty string answers with an empty body, which keeps the
        // missing and the empty signature file apart.
        e.feed.route("/latest-mac.yml.sig", [signature](const FixtureRequest&) {
            return signature ? FixtureResponse{.body = *signature} : FixtureResponse{.status = 404};
        });
        // Writes only the release record, no bundle. The same-version case must therefore still
        // put the new bundle in place, and the downgrade case can still check that no bundle
        // exists.
        if (c.installed_version) {
            fs::create_directories(e.data_root());
            ASSERT_TRUE(oi::install::write_installed_release(e.data_root(), *c.installed_version));
        }
        const std::string url = e.feed.url("/latest-mac.yml");
        const Finished run = e.install(url);
        EXPECT_THAT(run.out, HasSubstr("the feed at " + url + " " + c.log_has));
        if (c.installs) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
            EXPECT_EQ(oi::install::read_installed_release(e.data_root()), "2.0.0");
        } else {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.err_lines().back(), kFailed);
            // Nothing the feed names was fetched, and nothing was installed.
            EXPECT_TRUE(e.feed.requests_for("/core.7z").empty());
            EXPECT_FALSE(fs::exists(e.bundle()));
            EXPECT_THAT(run.out, HasSubstr("last feed attempt: get "));
        }
    }
}

// Gives the main feed and the configuration server's alternate feed a signature each, and breaks
// one at a time. A good signature at one location must not make up for a bad one at the other, but
// a properly signed alternate may stand in for a rejected main feed or supply a digest that the
// main feed has wrong.
TEST(SignedFeed, EachLocationMustBeSignedOnItsOwn) {
    const FeedSigner key;
    struct Case {
        std::string name;
        // False still serves a signature by the right key, but over the text with a line added, so
        // it fails to match rather than being absent.
        bool main_signed;
        std::string main_core_md5;  // "": the right one
        bool alternate_signed;
        bool installs;
        std::string log_has;  // with "{main}" or "{alternate}" for the locations
    };
    // Has the 32 hex digits of an MD5 but does not match the core archive, so the main feed passes
    // its signature check and the trouble starts at the archive's digest.
    const std::string stale = "ffffffffffffffffffffffffffffffff";
    const std::vector<Case> cases = {
        {"a tampered main feed, a signed backup", false, "", true, true, "the feed at {alternate} is signed"},
        {"a stale digest, the signed alternate feed's taken", true, stale, true, true,
         "core get md5 from alternate url: "},
        {"a stale digest, the alternate feed unsigned", true, stale, false, false,
         "the feed at {alternate} is not signed by the product's key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2E e;
        e.feed_key = key.public_key();
        e.serve(c.main_core_md5.empty() ? e.core_md5 : c.main_core_md5);
        // Built from the same digest that serve() was given, because the signature has to match
        // the published feed byte for byte.
        const std::string main_text = e.feed_text(c.main_core_md5.empty() ? e.core_md5 : c.main_core_md5);
        const std::string main_signature =
            c.main_signed ? key.signature_file(main_text) : key.signature_file(main_text + "# changed\n");
        e.feed.route("/latest-mac.yml.sig",
                     [main_signature](const FixtureRequest&) { return FixtureResponse{.body = main_signature}; });
        FixtureServer config;
        e.config_base = config.url("");
        // Carries the right core digest in every case, so when the alternate is refused, its
        // signature is the only reason.
        const std::string alternate_text = e.feed_text(e.core_md5);
        config.route(kAlternatePath,
                     [alternate_text](const FixtureRequest&) { return FixtureResponse{.body = alternate_text}; });
        const std::string alternate_signature =
            c.alternate_signed ? key.signature_file(alternate_text) : key.signature_file("another feed");
        config.route(std::string(kAlternatePath) + ".sig", [alternate_signature](const FixtureRequest&) {
            return FixtureResponse{.body = alternate_signature};
        });
        const Finished run = e.install(e.feed.url("/latest-mac.yml"));
        std::string expected = c.log_has;
        // The 11 is the length of "{alternate}". The address is filled in here because the
        // server's port is known only at run time; text without the placeholder is left alone.
        if (auto at = expected.find("{alternate}"); at != std::string::npos)
            expected.replace(at, 11, config.url(kAlternatePath));
        EXPECT_THAT(run.out, HasSubstr(expected));
        EXPECT_EQ(run.exit_code, c.installs ? 0 : 1) << run.err;
        EXPECT_EQ(fs::exists(e.bundle()), c.installs);
    }
}

// Installs twice in one sandbox: 1.0.0 from its own server, then 2.0.0 with the wrong core
// archive. The digest mismatch sends the installer to the alternate feed, whose digest does match,
// so only the alternate's version decides whether it may be used.
TEST(SignedFeed, TheAlternateFeedVouchesOnlyForItsOwnRelease) {
    // Release 1.0.0 is installed. Release 2.0.0's feed is served, but its core location hands out
    // 1.0.0's core archive, and the configuration server still has 1.0.0's feed: that feed's
    // digest names the archive served, yet it is another release's.
    const FeedSigner key;
    struct Case {
        std::string name;
        bool signing;
        // Only the version changes between cases; the digest stays that of the first release's
        // core. With "2.0.0" the alternate matches both the release and the archive served, and
        // the install goes through.
        std::string alternate_version;
        bool installs;
        std::string log_has;  // "{alternate}": the alternate feed's location
    };
    const std::string other_release =
        "the alternate feed at {alternate} is version 1.0.0, not the release 2.0.0 being installed";
    const std::vector<Case> cases = {
        {"signed, the alternate feed is the installed release's", true, "1.0.0", false, other_release},
        {"unsigned, the alternate feed is the installed release's", false, "1.0.0", false, other_release},
        {"signed, the alternate feed is this release's", true, "2.0.0", true, "core get md5 from alternate url: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2E e;
        if (c.signing) e.feed_key = key.public_key();
        // Publishes a signature even when the product has no key, so the unsigned case differs
        // only in feed_key. The handlers hold copies of text and signature because they run after
        // this call has returned.
        const auto serve_signed = [&](FixtureServer& server, const std::string& path, const std::string& text) {
            server.route(path, [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
            server.route(path + ".sig", [signature = key.signature_file(text)](const FixtureRequest&) {
                return FixtureResponse{.body = signature};
            });
        };

        // Release 1.0.0: another core archive (padding makes it differ), installed by a first run.
        const oi::test::ProductRelease first{.core_padding = 4096};
        const fs::path first_archives = e.home / "archives-1";
        first.build(e.home / "src-1", first_archives);
        oi::test::Feed first_feed = first.feed(first_archives, md5(first_archives / "core.7z"));
        first_feed.version = "1.0.0";
        FixtureServer old_server;
        old_server.serve_file("/core.7z", read_file(first_archives / "core.7z"));
        old_server.serve_file("/app.zip", read_file(first_archives / "app.zip"));
        serve_signed(old_server, "/latest-mac.yml", first_feed.yaml());
        // A real install rather than a handwritten record, so that there is a genuine state file
        // to compare after the refused update.
        ASSERT_EQ(e.install(old_server.url("/latest-mac.yml")).exit_code, 0);
        const std::string state_before = read_file(e.data_root() / "componments.json");
        ASSERT_EQ(oi::install::read_installed_release(e.data_root()), "1.0.0");

        // Release 2.0.0's signed feed, with 1.0.0's core where its core should be.
        serve_signed(e.feed, "/latest-mac.yml", e.feed_text(e.core_md5));
        // The 2.0.0 feed names the digest of e.archives' core, but this is the padded one, so the
        // download cannot match the main feed.
        e.feed.serve_file("/core.7z", read_file(first_archives / "core.7z"));
        e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"));
        FixtureServer config;
        e.config_base = config.url("");
        oi::test::Feed alternate = first_feed;
        alternate.version = c.alternate_version;
        serve_signed(config, kAlternatePath, alternate.yaml());

        const Finished run = e.install(e.feed.url("/latest-mac.yml"));
        std::string expected = c.log_has;
        if (auto at = expected.find("{alternate}"); at != std::string::npos)
            expected.replace(at, 11, config.url(kAlternatePath));
        EXPECT_THAT(run.out, HasSubstr(expected));
        if (c.installs) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(oi::install::read_installed_release(e.data_root()), "2.0.0");
        } else {
            EXPECT_EQ(run.exit_code, 1);
            // Not the feed failure text: the main feed was accepted, and the run failed later, at
            // the core archive.
            EXPECT_EQ(run.err_lines().back(), "Download failed");
            EXPECT_THAT(run.out, HasSubstr("get md5 from alternate url error"));
            // The refused update must leave the state file byte for byte as the first install
            // wrote it.
            EXPECT_EQ(read_file(e.data_root() / "componments.json"), state_before);
            EXPECT_EQ(oi::install::read_installed_release(e.data_root()), "1.0.0");
        }
    }
}

// Leaves feed_key unset and serves a signature that could not pass, then checks that the install
// succeeds without requesting it.
TEST(SignedFeed, AProductWithoutAKeyNeverAsksForASignature) {
    E2E e;
    e.serve(e.core_md5);
    e.feed.route("/latest-mac.yml.sig", [](const FixtureRequest&) { return FixtureResponse{.body = "garbage"}; });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(e.feed.requests_for("/latest-mac.yml.sig").empty());
    // This text is part of both "is signed by" and "is not signed by", so its absence rules out
    // either verdict.
    EXPECT_THAT(run.out, Not(HasSubstr("signed by the product's key")));
}

}  // namespace
