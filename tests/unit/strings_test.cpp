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

// Reads an escaped line back by the documented rule; what it returns must be the original text.
std::string read_back(std::string_view line) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i++];
            continue;
        }
        const char next = line[i + 1];
        if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
            out += next == '\\' ? '\\' : next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
            i += 2;
        } else if (next == 'x' && i + 3 < line.size() && hex(line[i + 2]) >= 0 && hex(line[i + 3]) >= 0) {
            out += static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3]));
            i += 4;
        } else if (next == 'u' && i + 2 < line.size() && line[i + 2] == '{') {
            const std::size_t end = line.find('}', i);
            const unsigned code =
                static_cast<unsigned>(std::stoul(std::string(line.substr(i + 3, end - i - 3)), nullptr, 16));
            if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
            } else {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            }
            out += static_cast<char>(0x80 | (code & 0x3F));
            i = end + 1;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// Nothing that could end a line or confuse a reader of UTF-8 is left.
bool fits_one_line(const std::string& line) {
    if (!oi::is_valid_utf8(line)) return false;
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return line.find("\xC2\x85") == std::string::npos && line.find("\xE2\x80\xA8") == std::string::npos &&
           line.find("\xE2\x80\xA9") == std::string::npos;
}

TEST(OneLine, ControlsSeparatorsAndBadBytesAreEscapedEverythingElseStays) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"start download component core 2, url: http://127.0.0.1:5/core.7z md5: ab",
         "start download component core 2, url: http://127.0.0.1:5/core.7z md5: ab"},
        {"Extracting file: /c/core.7z to \"/home/a \\\"b\\\"\"",
         "Extracting file: /c/core.7z to \"/home/a \\\"b\\\"\""},
        {"core\n[2025-02-03][09:04:05][ERROR][online_installer] forged",
         "core\\n[2025-02-03][09:04:05][ERROR][online_installer] forged"},
        {"7z: a\r\nb\tc\n", "7z: a\\r\\nb\\tc\\n"},
        {"\x1B[31mred\x1B[0m", "\\x1b[31mred\\x1b[0m"},
        {"nul \0 del \x7F bell \a"s, "nul \\x00 del \\x7f bell \\x07"},
        {"nel \xC2\x85 csi \xC2\x9B ls \xE2\x80\xA8 ps \xE2\x80\xA9",
         "nel \\u{85} csi \\u{9b} ls \\u{2028} ps \\u{2029}"},
        {"nbsp \xC2\xA0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE2\x80\xA7 \xE2\x80\xAA",
         "nbsp \xC2\xA0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE2\x80\xA7 \xE2\x80\xAA"},
        {"a\xFF"
         "b \xE2\x82x \xC0\xAF \xED\xA0\x80 \xF0\x9F\x98",
         "a\\xffb \\xe2\\x82x \\xc0\\xaf \\xed\\xa0\\x80 \\xf0\\x9f\\x98"},
        {"C:\\dir\\ \\\"q\\\" end\\", "C:\\dir\\ \\\"q\\\" end\\"},
        {"a\\nb \\r \\t \\x41 \\u{2028}", "a\\\\nb \\\\r \\\\t \\\\x41 \\\\u{2028}"},
        {"\\\\", "\\\\\\"},
        {"\\\n \\\xFF \\\xC2\x85 \\\xC3\xA9", "\\\\\\n \\\\\\xff \\\\\\u{85} \\\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const std::string line = oi::escape_for_one_line(c.text);
        EXPECT_EQ(line, c.line) << testing::PrintToString(c.text);
        EXPECT_TRUE(fits_one_line(line)) << testing::PrintToString(c.text);
        EXPECT_EQ(read_back(line), c.text) << testing::PrintToString(c.text);
    }
}

TEST(MaskUrlUserinfo, EveryUrlsUserInformationGoesWhateverSurroundsIt) {
    struct Case {
        std::string text, masked;
    };
    const std::vector<Case> cases = {
        {"get http://user:pw@h:1/latest-mac.yml error 404", "get http://****@h:1/latest-mac.yml error 404"},
        // A token alone as the user name, and an "@" inside the password: the last "@" counts.
        {"https://tok3n@h/x", "https://****@h/x"},
        {"http://u:p@ss@h", "http://****@h"},
        // Two URLs in one message, the second right after the first's query.
        {"from http://a:1@x/?q=1 to ftp://b:2@y", "from http://****@x/?q=1 to ftp://****@y"},
        // The authority ends at the path, query, fragment, a backslash, a space, a quote or a
        // control character: an "@" after them is no user information.
        {"http://h/p@q http://h?a@b http://h#a@b http://h\\a@b",
         "http://h/p@q http://h?a@b http://h#a@b http://h\\a@b"},
        {"\"http://h\" (a@b) http://h\tx@y", "\"http://h\" (a@b) http://h\tx@y"},
        {"\"http://u:p@h/\"", "\"http://****@h/\""},
        // Already masked proxy lines keep their user name; nothing to mask stays byte for byte.
        {"use https proxy: socks5h://u:****@127.0.0.1:4", "use https proxy: socks5h://u:****@127.0.0.1:4"},
        {"mailto:a@b, x://, plain", "mailto:a@b, x://, plain"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(oi::mask_url_userinfo(c.text), c.masked) << c.text;
}

TEST(OneLine, EveryShortMixOfTrickyPiecesReadsBackAsItWas) {
    // Backslashes next to escape letters, to escaped characters and to bad bytes are where an
    // escaping goes ambiguous; every sequence of up to four of these pieces is tried.
    const std::vector<std::string> pieces = {"\\", "n",    "x",        "u",        "{",    "7",
                                             "\n", "\xFF", "\xC2\x85", "\xC3\xA9", "\xE2", "\""};
    std::vector<std::string> texts = {""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> longer;
        for (const auto& text : texts)
            for (const auto& piece : pieces) longer.push_back(text + piece);
        for (const auto& text : longer) {
            const std::string line = oi::escape_for_one_line(text);
            ASSERT_TRUE(fits_one_line(line)) << testing::PrintToString(text);
            ASSERT_EQ(read_back(line), text) << testing::PrintToString(text) << " -> " << line;
        }
        texts = std::move(longer);
    }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(oi::ascii_lower("ABC-xyz-\xC3\x89"s), "abc-xyz-\xC3\x89");
    EXPECT_TRUE(oi::ascii_iequals("Content-Range", "content-RANGE"));
    EXPECT_FALSE(oi::ascii_iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(oi::ascii_iequals("abc", "abcd"));
}

}  // namespace
