#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>

#include "feed/retrieval.h"

namespace oi::feed {
namespace {

// The downgrade guard refuses a signed feed only when its version is older than the installed
// one; a wrong order here either blocks a real update or lets an old release back in.
TEST(FeedVersion, VersionsOrderAsReleasesDo) {
    using std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        std::optional<strong_ordering> order;
    };
    const Case cases[] = {
        {"2.0.0", "2.0.0", strong_ordering::equal},
        {"2.0.0", "2.10.0", strong_ordering::less},  // numbers, not text
        {"10.0", "9.9.9", strong_ordering::greater},
        {"1.2", "1.2.0", strong_ordering::equal},  // missing parts are 0
        {"1.2.0.1", "1.2", strong_ordering::greater},
        {"007.1", "7.1", strong_ordering::equal},
        {"123456789012345678901234567890", "123456789012345678901234567889", strong_ordering::greater},
        {"3.0.0-beta.2", "3.0.0", strong_ordering::less},  // a pre-release comes before its release
        {"3.0.0-beta.2", "3.0.0-beta.10", strong_ordering::less},
        {"3.0.0-1", "3.0.0-alpha", strong_ordering::less},  // numeric identifiers before text
        {"3.0.0-alpha", "3.0.0-alpha.1", strong_ordering::less},
        {"3.0.0+build.7", "3.0.0+build.9", strong_ordering::equal},
        {"2.0.0", "v2.0.0", std::nullopt},
        {"", "1.0", std::nullopt},
        {"1..0", "1.0", std::nullopt},
        {"1.0-", "1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        if (c.order) {
            EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> *c.order) << c.b << " vs " << c.a;
        }
    }
}

TEST(FeedVersion, TheSignatureSitsBesideTheFeed) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/feeds/latest-mac.yml", "https://h/feeds/latest-mac.yml.sig"},
        {"https://h/latest-mac.yml?channel=beta", "https://h/latest-mac.yml.sig?channel=beta"},
        {"https://h/latest-mac.yml#top", "https://h/latest-mac.yml.sig#top"},
    };
    for (const auto& [feed, signature] : cases) EXPECT_EQ(signature_url(feed), signature);
}

}  // namespace
}  // namespace oi::feed
