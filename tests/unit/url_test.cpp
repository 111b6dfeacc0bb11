#include "net/url.h"

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

using nlohmann::json;
using oi::net::parse_url;
using oi::net::PercentEncodeSet;
using oi::net::Url;

// One object of a web-platform-tests vector file, named after its position and input.
struct VectorCase {
    std::string name;
    json data;
};

void PrintTo(const VectorCase& vector_case, std::ostream* os) { *os << vector_case.data.dump(); }

std::string case_name(std::size_t index, std::string_view input) {
    std::string number = std::to_string(index);
    std::string name = "n" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
    for (const char ch : input) {
        if (name.size() >= 48) break;
        const bool keep = std::isalnum(static_cast<unsigned char>(ch)) != 0 && static_cast<unsigned char>(ch) < 0x80;
        if (keep)
            name += ch;
        else if (name.back() != '_')
            name += '_';
    }
    return name;
}

// Comment strings are dropped. A missing or broken file yields no cases, which VectorFilesAreComplete
// reports, instead of an exception while the tests are being listed.
std::vector<VectorCase> load_vectors(std::string_view file) {
    std::vector<VectorCase> cases;
    json all;
    try {
        all = json::parse(oi::test::read_file(oi::test::testdata(file)));
    } catch (const std::exception&) {
        return cases;
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].is_object()) cases.push_back({case_name(i, all[i]["input"].get<std::string>()), all[i]});
    return cases;
}

const std::vector<VectorCase>& url_vectors() {
    static const std::vector<VectorCase> cases = load_vectors("urltestdata.json");
    return cases;
}

const std::vector<VectorCase>& toascii_vectors() {
    static const std::vector<VectorCase> cases = load_vectors("toascii.json");
    return cases;
}

std::string vector_name(const testing::TestParamInfo<VectorCase>& info) { return info.param.name; }

TEST(UrlVectors, VectorFilesAreComplete) {
    // Counts of the current upstream files; a smaller number means the file is missing or cut short.
    EXPECT_GE(url_vectors().size(), 891u);
    EXPECT_GE(toascii_vectors().size(), 87u);
}

const std::vector<std::pair<std::string, std::function<std::string(const Url&)>>>& url_getters() {
    static const std::vector<std::pair<std::string, std::function<std::string(const Url&)>>> getters = {
        {"href", &Url::href},         {"origin", &Url::origin},     {"protocol", &Url::protocol},
        {"username", &Url::username}, {"password", &Url::password}, {"host", &Url::host},
        {"hostname", &Url::hostname}, {"port", &Url::port},         {"pathname", &Url::pathname},
        {"search", &Url::search},     {"hash", &Url::hash},
    };
    return getters;
}

class UrlTestData : public testing::TestWithParam<VectorCase> {};

TEST_P(UrlTestData, Parses) {
    const json& vector = GetParam().data;
    const std::string input = vector["input"].get<std::string>();
    // A base that fails to parse makes the case a failure, which the two-string overload gives.
    const auto url = vector["base"].is_null() ? parse_url(input) : parse_url(input, vector["base"].get<std::string>());
    if (vector.value("failure", false)) {
        EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    for (const auto& [key, getter] : url_getters()) {
        if (vector.contains(key)) {
            EXPECT_EQ(getter(*url), vector[key].get<std::string>()) << key;
        }
    }

    // Serialising and parsing again must be lossless, or stored URLs would drift.
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *url);
}

INSTANTIATE_TEST_SUITE_P(Vectors, UrlTestData, testing::ValuesIn(url_vectors()), vector_name);

// ICU before 76 carries the UTS #46 data of an older Unicode version; these inputs depend on
// IDNA mappings that changed after Unicode 15.0 (ICU 72).
const std::map<std::string, std::string>& toascii_skips() {
    static const std::map<std::string, std::string> skips = {
        {"look\u180Eout.net", "U+180E is ignored in newer UTS #46 data, disallowed in older"},
        {"look\u206Bout.net", "U+206B is ignored in newer UTS #46 data, disallowed in older"},
        {"\u04C0.com", "U+04C0 maps to U+04CF in newer UTS #46 data, disallowed in older"},
        {"\U0002F868.com", "U+2F868 maps to U+36FC in newer UTS #46 data, disallowed in older"},
        {"\u2183.com", "U+2183 maps to U+2184 in newer UTS #46 data, disallowed in older"},
        {"\u1E9E.com", "U+1E9E maps to U+00DF in newer UTS #46 data, to \"ss\" in older"},
        {"\u1E9E.foo.com", "U+1E9E maps to U+00DF in newer UTS #46 data, to \"ss\" in older"},
    };
    return skips;
}

class UrlToAscii : public testing::TestWithParam<VectorCase> {};

TEST_P(UrlToAscii, HostMatches) {
    const json& vector = GetParam().data;
    const std::string input = vector["input"].get<std::string>();
    if (U_ICU_VERSION_MAJOR_NUM < 76) {
        const auto skip = toascii_skips().find(input);
        if (skip != toascii_skips().end()) GTEST_SKIP() << "ICU " U_ICU_VERSION ": " << skip->second;
    }
    const auto url = parse_url("https://" + input + "/x");
    if (vector["output"].is_null()) {
        EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    const std::string output = vector["output"].get<std::string>();
    EXPECT_EQ(url->host(), output);
    EXPECT_EQ(url->hostname(), output);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + output + "/x");
}

INSTANTIATE_TEST_SUITE_P(Vectors, UrlToAscii, testing::ValuesIn(toascii_vectors()), vector_name);

// ---- Behaviour the vectors cannot show ----

// JSON vectors hold only valid Unicode; bytes from files and the network need not be UTF-8.
TEST(Url, InvalidUtf8CountsAsReplacementCharacter) {
    const auto url = parse_url("http://h/a\xFF\xC3?q\xE2\x82#f\xED\xA0\x80");
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), "http://h/a%EF%BF%BD%EF%BF%BD?q%EF%BF%BD#f%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_FALSE(parse_url("http://a\xFF.example/").has_value());
}

TEST(Url, FailuresSayWhatIsWrong) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"no-scheme", "relative URL without a base"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8o/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3]/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://a\xE2\x80\x8D.example/", "invalid international domain name"},
        {"http://?x", "empty host"},
        {"http://user@/", "empty host after credentials"},
        {"http://a<b/", "forbidden code point in host"},
        {"sc://a b/", "forbidden code point in host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(url.error().message, c.message);
    }
    const auto opaque_base = parse_url("mailto:x@example.com");
    ASSERT_TRUE(opaque_base.has_value());
    const auto relative = parse_url("other", &*opaque_base);
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message, "relative URL against a base URL with an opaque path");
}

TEST(Url, ABrokenBaseFailsTheParse) {
    const auto url = parse_url("/path", "http://[::1");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, "invalid IPv6 address");
}

TEST(Url, PortsAsAClientConnectsToThem) {
    struct Case {
        const char* input;
        std::optional<std::uint16_t> explicit_port;
        std::optional<std::uint16_t> effective_port;
    };
    const Case cases[] = {
        {"http://h:80/", std::nullopt, 80},
        {"https://h/", std::nullopt, 443},
        {"https://h:80/", 80, 80},
        {"wss://h:0443/", std::nullopt, 443},
        {"sc://h:7/", 7, 7},
        {"sc://h/", std::nullopt, std::nullopt},
        {"file:///x", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->port_number(), c.explicit_port);
        EXPECT_EQ(url->effective_port(), c.effective_port);
    }
}

TEST(Url, PathSegmentsAreResolvedButStayEncoded) {
    const auto hierarchical = parse_url("http://h/a/./b/../c%2Fd/");
    ASSERT_TRUE(hierarchical.has_value());
    EXPECT_EQ(hierarchical->path_segments(), (Url::Segments{"a", "c%2Fd", ""}));
    const auto opaque = parse_url("data:text/plain,a/b");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_TRUE(opaque->path_segments().empty());
}

// The component set is used by callers building URLs, never by the parser itself.
TEST(PercentEncode, EachSetEncodesItsOwnCharacters) {
    const std::string sample = " \"#$%&'+,/:;<=>?@[\\]^`{|}~\x7F\xC3\xA9";
    struct Case {
        PercentEncodeSet set;
        const char* expected;
    };
    const Case cases[] = {
        {PercentEncodeSet::c0_control, " \"#$%&'+,/:;<=>?@[\\]^`{|}~%7F%C3%A9"},
        {PercentEncodeSet::fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}~%7F%C3%A9"},
        {PercentEncodeSet::query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}~%7F%C3%A9"},
        {PercentEncodeSet::special_query, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}~%7F%C3%A9"},
        {PercentEncodeSet::path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]%5E%60%7B|%7D~%7F%C3%A9"},
        {PercentEncodeSet::userinfo, "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%7F%C3%A9"},
        {PercentEncodeSet::component,
         "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%7F%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(oi::net::percent_encode(sample, c.set), c.expected);
    }
    EXPECT_EQ(oi::net::percent_encode(std::string("\0\x1F", 2), PercentEncodeSet::c0_control), "%00%1F");
}

TEST(PercentDecode, KeepsWhatIsNotAnEscape) {
    const std::pair<const char*, const char*> cases[] = {
        {"%41%62", "Ab"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"}, {"%%41", "%A"}, {"a%2fb", "a/b"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(oi::net::percent_decode(input), expected) << input;
}

}  // namespace
