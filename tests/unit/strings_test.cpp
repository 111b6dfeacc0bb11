#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \x7F"s, "plain \x7F"s},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // 2, 3 and 4 bytes
        {"\x80", r},                                                                       // lone continuation
        {"\xC0\xAF", r + r},                                                               // overlong lead
        {"\xE0\x80\xAF", r + r + r},                                                       // overlong 3-byte form
        {"\xED\xA0\x80", r + r + r},                                                       // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},                                               // above U+10FFFF
        {"\xF0\x9F\x98", r},                                                               // cut off at the end
        {"\xE2\x82x", r + "x"},                                                            // cut off before ASCII
        {"a\xFF"
         "b",
         "a" + r + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oi::to_valid_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(oi::is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(oi::ascii_lower("ABC-xyz-\xC3\x89"s), "abc-xyz-\xC3\x89");
    EXPECT_TRUE(oi::ascii_iequals("Content-Range", "content-RANGE"));
    EXPECT_FALSE(oi::ascii_iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(oi::ascii_iequals("abc", "abcd"));
}

}  // namespace
