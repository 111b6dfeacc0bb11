#include "net/text_decode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "support/test_support.h"

namespace {

using namespace std::string_view_literals;
using oi::net::charset_from_content_type;
using oi::net::decode_body;
using oi::net::decode_text;
using oi::net::encoding_for_label;

// name → labels, as the Encoding Standard's encodings.json lists them.
std::vector<std::pair<std::string, std::vector<std::string>>> standard_encodings() {
    const auto groups = nlohmann::json::parse(oi::test::read_file(oi::test::testdata("encodings.json")));
    std::vector<std::pair<std::string, std::vector<std::string>>> encodings;
    for (const auto& group : groups)
        for (const auto& encoding : group.at("encodings"))
            encodings.emplace_back(encoding.at("name").get<std::string>(),
                                   encoding.at("labels").get<std::vector<std::string>>());
    return encodings;
}

std::string ascii_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(EncodingForLabel, EveryLabelOfTheStandardSelectsItsEncoding) {
    const auto encodings = standard_encodings();
    ASSERT_FALSE(encodings.empty());
    for (const auto& [name, labels] : encodings) {
        for (const std::string& label : labels) {
            for (const std::string& spelling : {label, ascii_upper(label), "\t\n\f\r " + label + " \r\n"}) {
                SCOPED_TRACE(spelling);
                EXPECT_EQ(encoding_for_label(spelling), name);
            }
        }
    }
}

TEST(EncodingForLabel, RejectsLabelsTheTableDoesNotList) {
    for (const std::string_view label : {""sv, " \t"sv, "utf-7"sv, "latin-1"sv, "utf 8"sv, "utf8\v"sv,
                                         "\xC2\xA0utf-8"sv, "\xE2\x84\xAAoi8-r"sv, "utf-8\0"sv, "utf-8;"sv}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(encoding_for_label(label), std::nullopt);
    }
}

struct CharsetCase {
    std::string_view content_type;
    std::optional<std::string_view> charset;
};

TEST(CharsetFromContentType, FollowsTheMimeTypeParser) {
    const std::vector<CharsetCase> cases = {
        {"text/yaml; charset=utf-8", "utf-8"},
        {"text/yaml;charset=UTF-8", "UTF-8"},
        {R"(text/yaml; foo=bar; CHARSET="ISO-8859-2")", "ISO-8859-2"},
        {" text/yaml ; charset=utf-8   ;x=y ", "utf-8"},
        {R"(text/yaml; charset="a\"b\\c")", R"(a"b\c)"},
        {R"(text/yaml; charset="utf-8" trailing)", "utf-8"},
        {R"(text/yaml; charset="unterminated)", "unterminated"},
        {R"(text/yaml; x="a;charset=latin1"; charset=utf-16)", "utf-16"},
        {"text/yaml; charset=first; charset=second", "first"},
        {"text/yaml; charset=\"\x7F\"; charset=latin1", "latin1"},
        {R"(text/yaml; charset="")", ""},
        {"text/yaml; charset = utf-8", std::nullopt},
        {"text/yaml; charset=", std::nullopt},
        {"text/yaml; charset", std::nullopt},
        {"text/yaml", std::nullopt},
        {"", std::nullopt},
        {"charset=utf-8", std::nullopt},
        {"text/; charset=utf-8", std::nullopt},
        {"te xt/yaml; charset=utf-8", std::nullopt},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(charset_from_content_type(c.content_type), c.charset);
    }
}

struct BodyCase {
    std::string_view what;
    std::string_view body;
    std::optional<std::string_view> content_type;
    std::string_view text;
};

TEST(DecodeBody, ByteOrderMarkThenCharsetThenUtf8) {
    const std::vector<BodyCase> cases = {
        {"UTF-8 BOM is dropped", "\xEF\xBB\xBFkey: 1", std::nullopt, "key: 1"},
        {"UTF-16LE BOM", "\xFF\xFEk\0:\0"sv, std::nullopt, "k:"},
        {"UTF-16BE BOM", "\xFE\xFF\0a\0:"sv, std::nullopt, "a:"},
        {"BOM beats a contradicting charset", "\xEF\xBB\xBF\xC3\xA9", "text/yaml; charset=windows-1252", "\u00E9"},
        {"UTF-16 BOM beats a contradicting charset", "\xFF\xFE\xE9\0"sv, "text/yaml; charset=utf-8", "\u00E9"},
        {"a BOM alone leaves nothing", "\xEF\xBB\xBF", std::nullopt, ""},
        {"a BOM after the start is content", "a\xEF\xBB\xBF", std::nullopt, "a\uFEFF"},
        {"no header means UTF-8", "caf\xC3\xA9", std::nullopt, "caf\u00E9"},
        {"no charset means UTF-8", "caf\xC3\xA9", "text/yaml", "caf\u00E9"},
        {"unknown label means UTF-8", "caf\xC3\xA9", "text/yaml; charset=klingon", "caf\u00E9"},
        {"utf-16 is a label of UTF-16LE", "a\0\xE9\0"sv, "text/plain; charset=utf-16", "a\u00E9"},
        {"quoted charset after another parameter", "\xB1", R"(text/yaml; foo=bar; CHARSET="ISO-8859-2")", "\u0105"},
        {"whitespace inside a quoted label", "\xC1", R"(text/yaml; charset=" koi8-r ")", "\u0430"},
        {"windows-1252 0x80 and 0x9F", "\x80\x9F", "text/yaml; charset=windows-1252", "\u20AC\u0178"},
        {"ISO-8859-1 is windows-1252", "\x80\x81", "text/yaml; charset=ISO-8859-1", "\u20AC\u0081"},
        {"KOI8-U has the KOI8-RU letters", "\xAE\xBE", "text/yaml; charset=koi8-u", "\u045E\u040E"},
        {"ISO-8859-16", "\xA4\xDE", "text/yaml; charset=iso-8859-16", "\u20AC\u021A"},
        {"Shift_JIS", "\x93\xFA\x96\x7B\xB1", "text/yaml; charset=Shift_JIS", "\u65E5\u672C\uFF71"},
        {"Shift_JIS lead does not swallow an ASCII byte", "\x82\x22", "text/yaml; charset=sjis", "\uFFFD\""},
        {"GBK with the euro byte", "\xC4\xE3\xBA\xC3\x80", "text/yaml; charset=gbk", "\u4F60\u597D\u20AC"},
        {"gb18030 four-byte sequences", "\x81\x30\x81\x30\x90\x30\x81\x30", "text/yaml; charset=gb18030",
         "\u0080\U00010000"},
        {"gb18030 broken four-byte sequence", "\x81\x30\x41", "text/yaml; charset=gb18030", "\uFFFD0A"},
        {"Big5 with a two-code-point character", "\xA4\xA4\x88\x62", "text/yaml; charset=big5", "\u4E2D\u00CA\u0304"},
        {"Big5 HKSCS stroke", "\x88\x40", "text/yaml; charset=big5-hkscs", "\u31C0"},
        {"EUC-JP with half-width katakana", "\xC6\xFC\x8E\xB1", "text/yaml; charset=euc-jp", "\u65E5\uFF71"},
        {"ISO-2022-JP", "\x1B$B\x46\x7C\x1B(B!", "text/yaml; charset=iso-2022-jp", "\u65E5!"},
        {"ISO-2022-JP escape right after escape", "\x1B$B\x1B(Ba", "text/yaml; charset=iso-2022-jp", "\uFFFDa"},
        {"EUC-KR", "\xB0\xA1", "text/yaml; charset=korean", "\uAC00"},
        {"UTF-8 truncated at the end", "a\xE2\x82", std::nullopt, "a\uFFFD"},
        {"UTF-8 truncated before ASCII", "\xE2\x82z", std::nullopt, "\uFFFDz"},
        {"UTF-8 overlong two bytes", "\xC0\xAF", std::nullopt, "\uFFFD\uFFFD"},
        {"UTF-8 overlong three bytes", "\xE0\x80\xAF", std::nullopt, "\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 encoded surrogate", "\xED\xA0\x80", std::nullopt, "\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 stray bytes", "\x80\xFF", std::nullopt, "\uFFFD\uFFFD"},
        {"UTF-16LE odd length", "a\0b"sv, "text/yaml; charset=utf-16le", "a\uFFFD"},
        {"UTF-16BE odd length", "\0a\0"sv, "text/yaml; charset=utf-16be", "a\uFFFD"},
        {"UTF-16 high surrogate before a letter", "\x00\xD8z\0"sv, "text/yaml; charset=utf-16", "\uFFFDz"},
        {"UTF-16 lone low surrogate", "\x00\xDCz\0"sv, "text/yaml; charset=utf-16", "\uFFFDz"},
        {"UTF-16 high surrogate and odd byte at the end", "\x00\xD8\x41"sv, "text/yaml; charset=utf-16", "\uFFFD"},
        {"UTF-16 surrogate pair", "\x3D\xD8\x00\xDE"sv, "text/yaml; charset=utf-16", "\U0001F600"},
        {"x-user-defined", "a\x80\xFF", "text/yaml; charset=x-user-defined", "a\uF780\uF7FF"},
        {"replacement", "key: value", "text/yaml; charset=iso-2022-kr", "\uFFFD"},
        {"replacement of nothing", "", "text/yaml; charset=replacement", ""},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_body(c.body, c.content_type), c.text);
    }
}

TEST(DecodeText, IgnoresByteOrderMarksAndAcceptsAnyLabel) {
    EXPECT_EQ(decode_text("\xEF\xBB\xBFz", "UTF-8"), "\uFEFFz");
    EXPECT_EQ(decode_text("\xFF\xFE", "windows-1252"), "\u00FF\u00FE");
    EXPECT_EQ(decode_text("\xE9", " Latin1 "), "\u00E9");
    EXPECT_EQ(decode_text("\xC3\xA9", "no-such-encoding"), "\u00E9");
}

// Inputs that reach the decoders' error paths: lead bytes at the end, escapes, surrogates.
std::string random_bytes(std::mt19937& random) {
    static constexpr std::string_view interesting = "\x00\x1B$(BIJ@\x30\x39\x80\x81\xA1\xD8\xDC\xFE\xFF"sv;
    std::uniform_int_distribution<std::size_t> length(0, 48);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<std::size_t> pick(0, interesting.size() - 1);
    std::string bytes(length(random), '\0');
    for (char& byte : bytes) byte = random() % 2 == 0 ? interesting[pick(random)] : static_cast<char>(any_byte(random));
    return bytes;
}

TEST(DecodeText, AlwaysProducesValidUtf8) {
    std::mt19937 random(20240607);
    for (const auto& [name, labels] : standard_encodings()) {
        for (int round = 0; round < 300; ++round) {
            const std::string bytes = random_bytes(random);
            const std::string text = decode_text(bytes, name);
            ASSERT_TRUE(oi::is_valid_utf8(text)) << name << " " << testing::PrintToString(bytes);
        }
    }
}

}  // namespace
