/*
 * Checks the way from feed text to a list of components ready for download. read_config turns YAML
 * into a Config and enforces its shape, field types and role names; normalize_config then takes
 * that Config and the feed's own address, makes the component addresses absolute and appends the
 * installer package as the last component. Problems within one field are expected from the first
 * step, and those that need the address or the whole list from the second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed/manifest.h"
#include "net/url.h"

namespace {

using oi::Component;
using oi::feed::Config;
using oi::feed::convert_to_absolute_url;
using oi::feed::read_config;

// Must stay identical to the sha512 text in kWorkedExample, because the worked example test
// compares the installer entry with it.
constexpr std::string_view kSha512 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";
// The file name at the end matters: relative addresses replace it, while a value that is just a
// query keeps it.
constexpr std::string_view kFeedUrl = "https://downloads.example.com/feeds/mac/latest-mac.yml";

// The key componments is spelt as the reader requires it; a feed with components in its place is
// refused as missing the field. The two component addresses differ in their leading slash on
// purpose, and the empty md5 has to be quoted, since a bare empty value would read as null.
const std::string kWorkedExample = R"(version: 3.2.0
files:
  - url: product-3.2.0-mac.zip
    sha512: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==
    size: 104857600
componments:
  - role: core
    version: 3.2.0
    url: /components/core-3.2.0.7z
    md5: 00112233445566778899aabbccddeeff
    size: 73400320
  - role: resources
    version: 1.0.4
    url: components/resources-1.0.4.7z
    md5: ''
    size: 2097152
)";

oi::net::Url base_url(std::string_view text = kFeedUrl) { return oi::net::parse_url(text).value(); }

TEST(FeedManifest, WorkedExampleNormalisesWithTheInstallerLast) {
    auto config = read_config(kWorkedExample);
    ASSERT_TRUE(config) << config.error().message;
    auto normalised = oi::feed::normalize_config(*config, base_url());
    ASSERT_TRUE(normalised) << normalised.error().message;
    // Both spellings end up below the feed's folder: one leading slash does not mean the root of
    // the host here.
    const std::string dir = "https://downloads.example.com/feeds/mac/";
    EXPECT_EQ(normalised->version, "3.2.0");
    // The installer entry is built from the first file and the feed's version, and its sha512 text
    // travels in the md5 field. Code that checks downloads therefore meets two kinds of hash in
    // that field.
    EXPECT_EQ(normalised->componments,
              (std::vector<Component>{
                  {"core", "3.2.0", dir + "components/core-3.2.0.7z", "00112233445566778899aabbccddeeff", 73400320},
                  {"resources", "1.0.4", dir + "components/resources-1.0.4.7z", "", 2097152},
                  {"installer", "3.2.0", dir + "product-3.2.0-mac.zip", std::string(kSha512), 104857600},
              }));
    ASSERT_EQ(normalised->files.size(), 1u);
    // The file entry itself is resolved as well, not just the component made from it.
    EXPECT_EQ(normalised->files[0].url, dir + "product-3.2.0-mac.zip");
}

// A small valid document with one replaceable piece, to vary one thing at a time.
std::string document(std::string_view top_extra = "", std::string_view file_extra = "",
                     std::string_view component = "  - {role: core, version: '1', url: a.7z, md5: '', size: 1}\n") {
    // The pieces are pasted in as raw YAML, so callers supply the indentation and the final line
    // feed: top_extra starts at column 0, file_extra needs four spaces to join the file entry, and
    // component needs two spaces before its dash.
    return "version: 2.10\n" + std::string(top_extra) + "files:\n  - url: p.zip\n    sha512: s\n    size: 5\n" +
           std::string(file_extra) + "componments:\n" + std::string(component);
}

TEST(FeedManifest, ReadingRulesAcceptExactlyTheDocumentedShape) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: must read
    };
    // The expected errors carry the path of the field, such as componments[0].size, so a case
    // cannot pass on a complaint about another place. The size cases sit on both sides of the
    // limit: 18446744073709551615 is the largest unsigned 64-bit value and reads, one more is
    // refused. Unknown keys are skipped, but a repeated key is an error at each level.
    const std::vector<Case> cases = {
        {"unquoted version stays text", document(), ""},
        {"unknown keys anywhere are skipped",
         document("extra: {nested: [1, 2]}\n", "    extra: [x]\n",
                  "  - {role: core, version: '1', url: a.7z, md5: '', size: 1, more: {a: b}}\n"),
         ""},
        {"empty component list", document("", "", " []\n"), ""},
        {"largest u64 size",
         document("", "", "  - {role: r, version: v, url: u, md5: m, size: 18446744073709551615}\n"), ""},
        {"hexadecimal size", document("", "", "  - {role: r, version: v, url: u, md5: m, size: 0x10}\n"), ""},
        {"misspelt list key", "version: 1\nfiles: [{url: p, sha512: s, size: 1}]\ncomponents: []\n",
         "missing field `componments`"},
        {"missing md5", document("", "", "  - {role: r, version: v, url: u, size: 1}\n"),
         "componments[0]: missing field `md5`"},
        {"size too large", document("", "", "  - {role: r, version: v, url: u, md5: m, size: 18446744073709551616}\n"),
         "componments[0].size: expected an unsigned 64-bit integer"},
        {"negative size", document("", "", "  - {role: r, version: v, url: u, md5: m, size: -1}\n"),
         "componments[0].size: expected an unsigned 64-bit integer"},
        {"quoted size is text", document("", "", "  - {role: r, version: v, url: u, md5: m, size: '5'}\n"),
         "componments[0].size: expected an unsigned 64-bit integer"},
        {"fractional size", document("", "", "  - {role: r, version: v, url: u, md5: m, size: 1.5}\n"),
         "expected an unsigned 64-bit integer"},
        {"text field given a list", document("", "", "  - {role: [r], version: v, url: u, md5: m, size: 1}\n"),
         "componments[0].role: expected a string, found a sequence"},
        {"null text", "version:\nfiles: []\ncomponments: []\n", "version: expected a string, found null"},
        {"repeated top-level key", document("version: 3\n"), "duplicate entry with key \"version\""},
        {"repeated key in a file entry", document("", "    size: 6\n"), "files[0]: duplicate entry with key \"size\""},
        {"repeated key in a component",
         document("", "", "  - {role: r, role: s, version: v, url: u, md5: m, size: 1}\n"),
         "componments[0]: duplicate entry with key \"role\""},
        {"list of scalars", "version: 1\nfiles: [a]\ncomponments: []\n",
         "files[0]: expected a mapping, found a scalar"},
        {"list key holds a mapping", "version: 1\nfiles: {url: a}\ncomponments: []\n",
         "files: expected a sequence, found a mapping"},
        {"top level is a list", "- a\n- b\n", "expected a mapping, found a sequence"},
        {"empty document", "", "expected a mapping, found null"},
        {"not YAML", "version: [1, 2\n", "yaml-cpp"},
        {"two documents", document() + "---\n" + document(), "exactly one YAML document"},
    };
    for (const auto& c : cases) {
        auto config = read_config(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a config that was read.
            EXPECT_TRUE(config) << c.name << ": " << config.error().message;
        } else {
            ASSERT_FALSE(config) << c.name;
            EXPECT_THAT(config.error().message, ::testing::HasSubstr(c.error)) << c.name;
        }
    }
    // Read as a number, 2.10 would turn into 2.1 and name a different release, so the exact text
    // is checked here.
    EXPECT_EQ(read_config(document()).value().version, "2.10");
    // That the hexadecimal case reads is not enough; the value must be 16 and not 0 or 10.
    EXPECT_EQ(read_config(document("", "", "  - {role: r, version: v, url: u, md5: m, size: 0x10}\n"))
                  .value()
                  .componments.at(0)
                  .size,
              16u);
}

TEST(FeedManifest, SizesThatAddUpPastTwoToTheSixtyFourAreRejected) {
    const auto base = oi::net::parse_url("https://h/feeds/").value();
    // Reading succeeds because each size fits by itself. The total is checked in normalize_config,
    // once the package has joined the list; without that check the 64-bit sum would wrap round to
    // 4.
    auto config =
        read_config(document("", "", "  - {role: a, version: v, url: u, md5: m, size: 18446744073709551615}\n"));
    ASSERT_TRUE(config);
    auto normalised = oi::feed::normalize_config(*config, base);  // the package's 5 bytes tip it over
    ASSERT_FALSE(normalised);
    EXPECT_THAT(normalised.error().message, ::testing::HasSubstr("add up to more than"));
}

TEST(FeedManifest, RolesThatEscapeTheInstallDirectoryOrTakeTheBundlesPlaceAreRejected) {
    // The inner quotes are for YAML: a single-quoted backslash stays a backslash, and \0 within
    // double quotes becomes a NUL byte inside the role. The name installer is refused because
    // normalisation adds its own component under that role.
    for (std::string role :
         {std::string("''"), std::string("."), std::string(".."), std::string("a/b"), std::string("../../etc"),
          std::string("'a\\b'"), std::string("\"a\\0b\""), std::string("/abs"), std::string("installer")}) {
        auto config = read_config(document("", "", "  - {role: " + role + ", version: v, url: u, md5: m, size: 1}\n"));
        ASSERT_FALSE(config) << role;
        EXPECT_THAT(config.error().message, ::testing::HasSubstr("componments[0].role: invalid role")) << role;
    }
    // An ordinary folder name passes, and so does one that merely begins with two dots; the rule
    // concerns the whole name being a dot entry, not its first characters.
    EXPECT_TRUE(read_config(document("", "", "  - {role: node_modules, version: v, url: u, md5: m, size: 1}\n")));
    EXPECT_TRUE(read_config(document("", "", "  - {role: '..a', version: v, url: u, md5: m, size: 1}\n")));
}

TEST(FeedManifest, ConvertToAbsoluteUrl) {
    struct Case {
        std::string value;
        std::string expected;  // empty: fails
    };
    // One leading slash is taken off before joining, so /a.7z stays in the feed's folder and
    // //a.7z becomes /a.7z at the root of the same host instead of naming a new host. Values that
    // begin with lower-case http come back untouched, even when they are malformed or relative.
    // Others are parsed, which lower-cases scheme and host and encodes the space as %20. Port
    // 99999 is above 65535, so that address fails.
    const std::vector<Case> cases = {
        {"a.7z", "https://downloads.example.com/feeds/mac/a.7z"},
        {"/a.7z", "https://downloads.example.com/feeds/mac/a.7z"},
        {"//a.7z", "https://downloads.example.com/a.7z"},
        {"../up/b c.7z", "https://downloads.example.com/feeds/up/b%20c.7z"},
        {"http://[not a url", "http://[not a url"},
        {"https-mirror/x.7z", "https-mirror/x.7z"},
        {"HTTP://Example.COM/x", "http://example.com/x"},
        {"FTP://Files/x", "ftp://files/x"},
        {"Mailto:someone", "mailto:someone"},
        {"?q=1", "https://downloads.example.com/feeds/mac/latest-mac.yml?q=1"},
        {"ftp://host:99999/x", ""},
    };
    const auto base = base_url();
    for (const auto& c : cases) {
        auto result = convert_to_absolute_url(base, c.value);
        if (c.expected.empty()) {
            EXPECT_FALSE(result) << c.value;
        } else {
            ASSERT_TRUE(result) << c.value << ": " << result.error().message;
            EXPECT_EQ(*result, c.expected) << c.value;
        }
    }
}

TEST(FeedManifest, NormalisationEdges) {
    // An empty list is valid for the reader, but normalisation needs a first file to build the
    // installer from and refuses the feed.
    auto no_files = read_config("version: 1\nfiles: []\ncomponments: []\n");
    ASSERT_TRUE(no_files);
    auto rejected = oi::feed::normalize_config(*no_files, base_url());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message, "the feed lists no files");

    auto two_files = read_config(
        "version: 7\nfiles: [{url: one.zip, sha512: s1, size: 1}, {url: two.zip, sha512: s2, size: 2}]\n"
        "componments: []\n");
    auto normalised = oi::feed::normalize_config(*two_files, base_url());
    ASSERT_TRUE(normalised);
    // Two files still give one installer, taken from the first; the second adds no component.
    ASSERT_EQ(normalised->componments.size(), 1u);
    EXPECT_EQ(normalised->componments[0],
              (Component{"installer", "7", "https://downloads.example.com/feeds/mac/one.zip", "s1", 1}));
    // Just the first file's address is made absolute, so the second keeps the text from the feed.
    // Code that uses later entries must resolve them itself.
    EXPECT_EQ(normalised->files[1].url, "two.zip");

    // The reader takes the address as plain text, so the bad port comes to light during
    // normalisation, where one unusable component fails the whole feed instead of being left out.
    auto unresolvable =
        read_config(document("", "", "  - {role: r, version: v, url: 'ftp://h:99999/', md5: m, size: 1}\n"));
    ASSERT_TRUE(unresolvable);
    EXPECT_FALSE(oi::feed::normalize_config(*unresolvable, base_url()));
}

}  // namespace
