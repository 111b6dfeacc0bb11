/*
 * Pins the tag made from a POSIX locale name, and the environment variable that supplies that
 * name.
 */
#include "shell/language.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace oi::shell {
namespace {

TEST(LanguageTag, PosixLocaleNamesBecomeBcp47Tags) {
    // The codeset after the dot and the modifier after @ are dropped, and the underscore becomes a
    // hyphen: sr_RS@latin gives sr-RS. C, POSIX and an empty name carry no language, so they fall
    // back to en-US.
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
    using Variables = std::map<std::string, std::string, std::less<>>;
    // LC_ALL beats LC_MESSAGES, which beats LANG. An empty LC_ALL counts as unset.
    const std::pair<Variables, const char*> cases[] = {
        {{{"LC_ALL", "ko_KR.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "ko-KR"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "fr-FR"},
        {{{"LANG", "ja_JP.UTF-8"}}, "ja-JP"},
        {{}, "en-US"},
    };
    for (const auto& [variables, tag] : cases) EXPECT_EQ(user_language_tag(environment_from(variables)), tag) << tag;
}

}  // namespace
}  // namespace oi::shell
