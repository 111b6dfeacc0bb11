/*
 * Resolves install plans from made-up arguments and environment maps and compares them with the
 * expected plans field by field. No case touches the real environment, because environment_from
 * wraps the map it is given. Each expected plan names only what its case changes, so the
 * comparison also catches a value that ends up in a field it does not belong to. A last check
 * covers the feed key, where an empty value counts as a value, unlike the hosts, where empty falls
 * back to the product's own.
 */
#include "app/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/product.h"

namespace oi::app {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// The plan is the one place the command line and the environment are read; everything below gets
// its values from it, so each value must come out of the right variable, with the rules for
// empty and unreadable values applied there.
TEST(InstallPlan, EachValueComesFromItsOwnArgumentOrVariable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Variables env;
        InstallPlan expected;
    };
    // Fills in the product's hosts where a case names none, so that cases need not repeat them. It
    // cannot express a plan with an empty host, and the case that replaces both hosts therefore
    // does without it.
    const auto built_in = [](InstallPlan plan) {
        if (plan.config_url.empty()) plan.config_url = product::kConfigUrl;
        if (plan.report_url.empty()) plan.report_url = product::kReportUrl;
        return plan;
    };
    const std::vector<Case> cases = {
        {"nothing set: the build's values", {"/bin/installer"}, {}, built_in({})},
        {"the argument wins over FEED_URL",
         {"/bin/installer", "--feed-url", "http://h/arg/"},
         {{"FEED_URL", "http://h/env.yml"}},
         built_in({.feed_url = "http://h/arg/latest-mac.yml"})},
        {"hosts replaced in a development build",
         {},
         {{"INSTALLER_CONFIG_URL", "http://127.0.0.1:1"}, {"INSTALLER_REPORT_URL", "http://127.0.0.1:2"}},
         {.config_url = "http://127.0.0.1:1", .report_url = "http://127.0.0.1:2"}},
        {"empty hosts name none", {}, {{"INSTALLER_CONFIG_URL", ""}, {"INSTALLER_REPORT_URL", ""}}, built_in({})},
        {"the feed key", {}, {{"OI_FEED_PUBLIC_KEY", "ab+/"}}, built_in({.feed_public_key = "ab+/"})},
        {"TRACE_URL as given, unless it is not UTF-8",
         {},
         {{"TRACE_URL", "https://t.example/?a=1"}},
         built_in({.trace_url = "https://t.example/?a=1"})},
        {"an unreadable TRACE_URL is none", {}, {{"TRACE_URL", "\xff"}}, built_in({})},
        {"proxy variables kept by name, empty ones too",
         {},
         {{"https_proxy", "http://p:3128"}, {"NO_PROXY", "x"}, {"ALL_PROXY", ""}},
         built_in({.proxies = {{{"https_proxy", "http://p:3128"}, {"NO_PROXY", "x"}, {"ALL_PROXY", ""}}}})},
        {"a typed location is encoded as a parsed one",
         {"/bin/installer", "--feed-url", "http://h/Neue Version/grüße/"},
         {},
         built_in({.feed_url = "http://h/Neue%20Version/gr%C3%BC%C3%9Fe/latest-mac.yml"})},
        {"FEED_URL too, host and all",
         {},
         {{"FEED_URL", "http://BÜCHER.example/a b.yml"}},
         built_in({.feed_url = "http://xn--bcher-kva.example/a%20b.yml"})},
    };
    for (const auto& c : cases) {
        const InstallPlan plan = resolve_plan(c.args, environment_from(c.env));
        EXPECT_EQ(plan.feed_url, c.expected.feed_url) << c.name;
        EXPECT_EQ(plan.config_url, c.expected.config_url) << c.name;
        EXPECT_EQ(plan.report_url, c.expected.report_url) << c.name;
        EXPECT_EQ(plan.feed_public_key, c.expected.feed_public_key) << c.name;
        EXPECT_EQ(plan.trace_url, c.expected.trace_url) << c.name;
        EXPECT_EQ(plan.proxies.values, c.expected.proxies.values) << c.name;
    }
    // A key set to empty replaces a built-in one: one development build runs signed and unsigned.
    EXPECT_EQ(resolve_plan({}, environment_from({{"OI_FEED_PUBLIC_KEY", ""}})).feed_public_key, "");
}

}  // namespace
}  // namespace oi::app
