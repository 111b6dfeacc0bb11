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

std::string with_version(std::string feed, const std::string& from, const std::string& to) {
    const auto at = feed.find("version: " + from);
    EXPECT_NE(at, std::string::npos);
    return feed.replace(at, from.size() + 9, "version: " + to);
}

TEST(SignedFeed, OnlyAFeedSignedByTheProductsKeyIsInstalled) {
    const FeedSigner key, other_key;
    struct Case {
        std::string name;
        // What the feed location's .sig answers, given the feed's text; none: 404.
        std::function<std::optional<std::string>(const std::string& feed)> signature;
        bool installs;
        std::string log_has;
        // Set up before the run: the installed version, a feed that differs from the signed one.
        std::optional<std::string> installed_version = std::nullopt;
        bool tampered = false;
    };
    const std::string not_signed = "is not signed by the product's key";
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2E e;
        e.feed_key = key.public_key();
        const std::string signed_text = e.feed_text(e.core_md5);
        const std::string served = c.tampered ? with_version(signed_text, "2.0.0", "2.0.1") : signed_text;
        e.feed.serve_file("/core.7z", read_file(e.archives / "core.7z"));
        e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"));
        e.feed.route("/latest-mac.yml", [served](const FixtureRequest&) { return FixtureResponse{.body = served}; });
        const auto signature = c.signature(signed_text);
        e.feed.route("/latest-mac.yml.sig", [signature](const FixtureRequest&) {
            return signature ? FixtureResponse{.body = *signature} : FixtureResponse{.status = 404};
        });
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

TEST(SignedFeed, EachLocationMustBeSignedOnItsOwn) {
    const FeedSigner key;
    struct Case {
        std::string name;
        bool main_signed;
        std::string main_core_md5;  // "": the right one
        bool alternate_signed;
        bool installs;
        std::string log_has;  // with "{main}" or "{alternate}" for the locations
    };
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
        const std::string main_text = e.feed_text(c.main_core_md5.empty() ? e.core_md5 : c.main_core_md5);
        const std::string main_signature =
            c.main_signed ? key.signature_file(main_text) : key.signature_file(main_text + "# changed\n");
        e.feed.route("/latest-mac.yml.sig",
                     [main_signature](const FixtureRequest&) { return FixtureResponse{.body = main_signature}; });
        FixtureServer config;
        e.config_base = config.url("");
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
        if (auto at = expected.find("{alternate}"); at != std::string::npos)
            expected.replace(at, 11, config.url(kAlternatePath));
        EXPECT_THAT(run.out, HasSubstr(expected));
        EXPECT_EQ(run.exit_code, c.installs ? 0 : 1) << run.err;
        EXPECT_EQ(fs::exists(e.bundle()), c.installs);
    }
}

TEST(SignedFeed, AProductWithoutAKeyNeverAsksForASignature) {
    E2E e;
    e.serve(e.core_md5);
    e.feed.route("/latest-mac.yml.sig", [](const FixtureRequest&) { return FixtureResponse{.body = "garbage"}; });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(e.feed.requests_for("/latest-mac.yml.sig").empty());
    EXPECT_THAT(run.out, Not(HasSubstr("signed by the product's key")));
}

}  // namespace
