#include "shell/language.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace oi::shell {
namespace {

TEST(LanguageTag, PosixLocaleNamesBecomeBcp47Tags) {
    const std::pair<const char*, const char*> cases[] = {
        {"ja_JP.UTF-8", "ja-JP"},
        {"de_CH", "de-CH"},
        {"zh_TW.utf8", "zh-TW"},
        {"sr_RS@latin", "sr-RS"},
        {"pt_BR.ISO-8859-1", "pt-BR"},
        {"es_419.UTF-8", "es-419"},
        {"fil_PH", "fil-PH"},
        {"en", "en"},
        {"C", "en-US"},
        {"C.UTF-8", "en-US"},
        {"POSIX", "en-US"},
        {"", "en-US"},
    };
    for (const auto& [locale, tag] : cases) EXPECT_EQ(language_tag(locale), tag) << locale;
}

TEST(LanguageTag, TheUserLanguageFollowsTheLocaleVariablesInTheirOrder) {
    using test::ScopedEnv;
    {
        ScopedEnv all("LC_ALL", "ko_KR.UTF-8"), messages("LC_MESSAGES", "fr_FR.UTF-8"), lang("LANG", "ja_JP.UTF-8");
        EXPECT_EQ(user_language_tag(), "ko-KR");
    }
    {
        ScopedEnv all("LC_ALL", ""), messages("LC_MESSAGES", "fr_FR.UTF-8"), lang("LANG", "ja_JP.UTF-8");
        EXPECT_EQ(user_language_tag(), "fr-FR");
    }
    {
        ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "ja_JP.UTF-8");
        EXPECT_EQ(user_language_tag(), "ja-JP");
    }
    {
        ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", nullptr);
        EXPECT_EQ(user_language_tag(), "en-US");
    }
}

}  // namespace
}  // namespace oi::shell
