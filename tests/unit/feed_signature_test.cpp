/*
 * Tests the checks a feed passes before it is accepted: the keys are parsed, the detached
 * signature is verified over the feed's raw bytes, and a signed expiry date is compared with the
 * current time. Signatures come from a separate signer, and tables of cases alter the feed, the
 * signature text, the key text or the date one at a time. Failing cases look for a part of the
 * message, so an input must be rejected for the expected reason and not merely rejected. The last
 * test runs the checks in sequence through one helper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "feed/manifest.h"
#include "feed/signature.h"
#include "support/test_support.h"
#include "transfer/digest.h"

namespace {

using oi::feed::FeedPublicKey;
using oi::feed::parse_public_key;
using oi::feed::parse_public_keys;
using oi::feed::verify_feed_signature;

std::string base64(std::string_view bytes) {
    return oi::transfer::to_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Keys and signatures come from the tests' own signer (OpenSSL directly), independent of the code
// under test.
using oi::test::FeedSigner;

// value() throws when parsing fails, so a broken key parser shows up as an exception here and not
// as a failed verification.
FeedPublicKey public_key_of(const FeedSigner& key) { return parse_public_key(key.public_key()).value(); }

const std::string kFeed =
    "version: '3.2.0'\nfiles:\n  - url: 'app.zip'\n    sha512: 'x'\n    size: 5\ncomponments: []\n";

// The signature text may end in one LF or CR LF and nothing else; the feed has no such tolerance,
// and a single added line feed breaks the match.
TEST(FeedSignature, ChecksTheSignatureFileAgainstTheFeedsExactBytes) {
    const FeedSigner key, other_key;
    const std::string signature = base64(key.sign(kFeed));
    std::string changed_feed = kFeed;
    // The first "5" is the one in "sha512", so the key name becomes "sha612". The length stays the
    // same and one byte differs, which is enough, since the signature covers bytes and not parsed
    // values.
    changed_feed[changed_feed.find("5")] = '6';
    // 63 bytes encode to 84 characters without padding. That is valid Base64, so only the check of
    // the decoded length can reject it.
    const std::string sixty_three = key.sign(kFeed).substr(0, 63);
    // The last byte's character before "==" carries four unused bits, zero in A, Q, g and w; the
    // next letter sets one of them: the same bytes written another way.
    std::string non_canonical = signature;
    // 64 bytes encode to 88 characters ending in "==", so size - 3 is index 85, the last character
    // that carries data. Adding one turns A into B, Q into R, g into h or w into x.
    non_canonical[non_canonical.size() - 3] = static_cast<char>(non_canonical[non_canonical.size() - 3] + 1);

    struct Case {
        const char* name;
        std::string feed;
        std::string signature_text;
        std::optional<std::string> error;  // absent: verifies
    };
    // The 65-byte case also encodes to 88 characters, like a real signature, so the length of the
    // text cannot stand in for the decoded length. Cutting at 86 removes exactly the "==".
    const Case cases[] = {
        {"good, one line feed", kFeed, signature + "\n", std::nullopt},
        {"good without the line feed", kFeed, signature, std::nullopt},
        {"good with CR LF", kFeed, signature + "\r\n", std::nullopt},
        {"one byte of the feed changed", changed_feed, signature + "\n", "does not match"},
        {"a line feed added to the feed", kFeed + "\n", signature + "\n", "does not match"},
        {"signed by another key", kFeed, base64(other_key.sign(kFeed)) + "\n", "does not match"},
        {"the signature of another feed", kFeed, base64(key.sign(changed_feed)) + "\n", "does not match"},
        {"empty", kFeed, "", "is empty"},
        {"a line feed alone", kFeed, "\n", "is empty"},
        {"two lines", kFeed, signature + "\n" + signature + "\n", "more than one line"},
        {"an empty second line", kFeed, signature + "\n\n", "more than one line"},
        {"a trailing space", kFeed, signature + " \n", "whitespace"},
        {"a leading space", kFeed, " " + signature, "whitespace"},
        {"a tab inside", kFeed, signature.substr(0, 40) + "\t" + signature.substr(40), "whitespace"},
        {"not Base64", kFeed, std::string(88, '*') + "\n", "not Base64"},
        {"Base64 without its padding", kFeed, signature.substr(0, 86) + "\n", "not Base64"},
        {"non-canonical Base64", kFeed, non_canonical + "\n", "not Base64"},
        {"63 bytes", kFeed, base64(sixty_three) + "\n", "is 63 bytes, an Ed25519 signature is 64"},
        {"65 bytes", kFeed, base64(key.sign(kFeed) + "x") + "\n", "is 65 bytes, an Ed25519 signature is 64"},
    };
    for (const Case& c : cases) {
        // The case name is attached to each failure in this round, including a failed ASSERT,
        // which ends the whole test at that case.
        SCOPED_TRACE(c.name);
        const oi::Status status = verify_feed_signature(c.feed, c.signature_text, public_key_of(key));
        if (!c.error) {
            EXPECT_TRUE(status) << status.error().message;
        } else {
            ASSERT_FALSE(status);
            EXPECT_THAT(status.error().message, testing::HasSubstr(*c.error));
            // The kind is checked as well as the text, so callers can tell a rejected feed from an
            // I/O error without reading the message.
            EXPECT_EQ(status.error().kind, oi::ErrorKind::feed);
        }
    }
}

TEST(FeedSignature, ReadsThePublicKeyAsItsFileAndTheBuildSettingCarryIt) {
    const FeedSigner key;
    const std::string text = key.public_key();
    // 32 bytes encode to 44 characters with one "=" at the end, which is why the padding case
    // below keeps 43.
    ASSERT_EQ(text.size(), 44u);

    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // absent: parses to the key
    };
    // Unlike the signature text, a key may have any of these whitespace characters around it,
    // though not inside. The signature case shows that a 64-byte value is refused as a key by its
    // length.
    const Case cases[] = {
        {"the Base64 text", text, std::nullopt},
        {"a .pub file's line", text + "\n", std::nullopt},
        {"surrounded by ASCII whitespace", " \t\r\n" + text + "\r\n\f\v ", std::nullopt},
        {"empty", "", "is empty"},
        {"whitespace alone", " \n", "is empty"},
        {"a space inside", text.substr(0, 20) + " " + text.substr(20), "not Base64"},
        {"not Base64", std::string(44, '!'), "not Base64"},
        {"without its padding", text.substr(0, 43), "not Base64"},
        {"31 bytes", base64(std::string(31, 'k')), "is 31 bytes, an Ed25519 public key is 32"},
        {"33 bytes", base64(std::string(33, 'k')), "is 33 bytes, an Ed25519 public key is 32"},
        {"a signature instead", base64(key.sign("x")), "is 64 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_public_key(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(*parsed, public_key_of(key));
            // Equality alone would not show that the parsed key is usable, so it also has to
            // verify a fresh signature.
            EXPECT_TRUE(verify_feed_signature(kFeed, base64(key.sign(kFeed)), *parsed));
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_THAT(parsed.error().message, testing::HasSubstr(*c.error));
        }
    }
}

// What an installer built with the key list `keys` makes of a feed signed by `signer`, at `now`:
// the signature first, then the signed `expires`, as the feed retrieval checks them.
oi::Status accepted(const std::string& keys, const FeedSigner& signer, const std::string& feed,
                    std::chrono::system_clock::time_point now) {
    // One malformed entry fails the whole list, even when another entry would match the signer.
    OI_TRY(parsed, parse_public_keys(keys));
    OI_TRY_STATUS(verify_feed_signature(feed, signer.signature_file(feed), *parsed));
    // The feed is parsed only after its signature holds, so `expires` is read from signed bytes. A
    // feed without that field skips the time check.
    OI_TRY(config, oi::feed::read_config(feed));
    if (config->expires) OI_TRY_STATUS(oi::feed::check_expiry(*config->expires, now));
    return {};
}

TEST(FeedSignature, AnyOfTheProductsKeysSignsAndASignedExpiryIsKept) {
    // The first two keys play the product's own list, and the third stays outside it to sign the
    // feeds that must be refused.
    const FeedSigner old_key, new_key, third_key;
    const std::string both = old_key.public_key() + "," + new_key.public_key();
    // Noon on the last day of June 2027, UTC.
    const auto now = std::chrono::sys_days(std::chrono::year(2027) / 6 / 30) + std::chrono::hours(12);
    // The text goes into the YAML as given, so a case can pass a quoted or a bare date. The
    // signature is made later, over the finished feed, and so covers the date too.
    const auto with_expiry = [](const std::string& expires) {
        return "version: '3.2.0'\nexpires: " + expires +
               "\nfiles:\n  - url: 'app.zip'\n    sha512: 'x'\n    size: 5\n"
               "componments: []\n";
    };
    const char* const kNotADate = "is not a date";
    struct Case {
        const char* name;
        std::string keys;
        // A reference, so the signers must outlive the table; they are declared before it in the
        // same test.
        const FeedSigner& signer;
        std::string feed;
        std::optional<std::string> error;  // absent: accepted
    };
    // With `now` at noon on 2027-06-30, the bare date 2027-06-30 means midnight and is twelve
    // hours past. An expiry of exactly 12:00:00Z has also run out, while 12:00:01Z is still
    // accepted. "AAAA" is valid Base64 for three bytes, so it fails by length as key 2. A trailing
    // separator adds no key, but a list of separators alone is an error. 2027 is no leap year, so
    // 29 February is refused as a date and not moved to 1 March.
    const Case cases[] = {
        {"one key, as before", old_key.public_key(), old_key, kFeed, std::nullopt},
        {"two keys, the old one signs", both, old_key, kFeed, std::nullopt},
        {"two keys, the new one signs", both, new_key, kFeed, std::nullopt},
        {"separated by ';' with spaces, the new one signs", old_key.public_key() + " ; " + new_key.public_key() + ";",
         new_key, kFeed, std::nullopt},
        {"two keys, a third one signs", both, third_key, kFeed, "signed by none of the product's 2 keys"},
        {"one key, another signs", old_key.public_key(), third_key, kFeed, "signed by another key"},
        {"a malformed key in the list", old_key.public_key() + ",AAAA", old_key, kFeed,
         "key 2 of the list: the feed's public key is 3 bytes"},
        {"separators alone", ",;", old_key, kFeed, "the feed's public key is empty"},
        {"expires tomorrow", both, new_key, with_expiry("2027-07-01"), std::nullopt},
        // Past 2262, where the clock's nanoseconds end.
        {"expires in a far year", both, new_key, with_expiry("2999-12-31"), std::nullopt},
        {"expires in a second", both, new_key, with_expiry("'2027-06-30T12:00:01Z'"), std::nullopt},
        {"expires in a minute, +00:00", both, new_key, with_expiry("2027-06-30T12:01+00:00"), std::nullopt},
        {"expired last year", both, new_key, with_expiry("2026-06-30"), "the feed expired on 2026-06-30"},
        {"a date alone ends as that day begins", both, new_key, with_expiry("2027-06-30"),
         "the feed expired on 2027-06-30"},
        {"expires this very second", both, new_key, with_expiry("2027-06-30T12:00:00Z"), "expired"},
        {"no such day", both, new_key, with_expiry("2027-02-29"), kNotADate},
        {"one digit for the month", both, new_key, with_expiry("2027-7-01"), kNotADate},
        {"a local time", both, new_key, with_expiry("2027-07-01T12:00:00"), kNotADate},
        {"another offset", both, new_key, with_expiry("2027-07-01T12:00:00+02:00"), kNotADate},
        {"hour 24", both, new_key, with_expiry("2027-07-01T24:00:00Z"), kNotADate},
        {"a date followed by more", both, new_key, with_expiry("2027-07-01x"), kNotADate},
        {"not a date at all", both, new_key, with_expiry("never"), kNotADate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The feeds with bad dates are correctly signed, so their errors come from the expiry step
        // and not from the signature.
        const oi::Status status = accepted(c.keys, c.signer, c.feed, now);
        if (!c.error) {
            EXPECT_TRUE(status) << status.error().message;
        } else {
            ASSERT_FALSE(status);
            EXPECT_THAT(status.error().message, testing::HasSubstr(*c.error));
        }
    }
}

}  // namespace
