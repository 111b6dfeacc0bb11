/*
 * Checks the file digests against fixed expected texts, against OpenSSL's one-call digest of the
 * same bytes, and on paths that cannot be read. Each test writes its input into a temporary folder
 * and passes the path, so the file reading is tested together with the hashing and the text
 * encoding.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "support/test_support.h"
#include "transfer/digest.h"

namespace {

using oi::transfer::calc_md5;
using oi::transfer::calc_sha512;

TEST(Digest, PublishedVectorsInHexAndBase64) {
    oi::test::TempDir dir;
    struct Case {
        std::string content;
        bool sha512;
        bool base64;
        std::string expected;
    };
    // The two flags choose the function and its encoding: {"abc", false, true} calls calc_md5 with
    // base64 set and expects "kAFQmDzST7DWlj99KOF/cg==". The empty contents cover a file that
    // yields no bytes at all.
    const std::vector<Case> cases = {
        {"abc", false, false, "900150983cd24fb0d6963f7d28e17f72"},
        {"abc", false, true, "kAFQmDzST7DWlj99KOF/cg=="},
        {"abc", true, false,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"abc", true, true, "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
        {"", false, false, "d41d8cd98f00b204e9800998ecf8427e"},
        {"", true, true, "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
    };
    for (const auto& c : cases) {
        const auto file = dir / "input";
        oi::test::write_file(file, c.content);
        auto digest = c.sha512 ? calc_sha512(file.string(), c.base64) : calc_md5(file.string(), c.base64);
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, c.expected) << '"' << c.content << "\" sha512=" << c.sha512 << " base64=" << c.base64;
    }
}

// The reference value hashes the whole buffer in one call, so it cannot depend on how a file is
// split into reads. It still shares to_hex with the code under test; the fixed texts above check
// that part.
std::string one_shot(const EVP_MD* algorithm, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr);
    return oi::transfer::to_hex(digest, length);
}

TEST(Digest, BlockBoundariesGiveTheOneShotDigest) {
    oi::test::TempDir dir;
    std::mt19937 random(7);
    // One byte below, at and above 8192, then 24577, one byte past three times that size. A lost
    // or repeated byte at such an edge changes the digest.
    for (std::size_t size : {8191u, 8192u, 8193u, 3u * 8192u + 1u}) {
        std::string data(size, '\0');
        for (auto& byte : data) byte = static_cast<char>(random());
        oi::test::write_file(dir / "block", data);
        EXPECT_EQ(calc_md5((dir / "block").string(), false).value(), one_shot(EVP_md5(), data)) << size;
        EXPECT_EQ(calc_sha512((dir / "block").string(), false).value(), one_shot(EVP_sha512(), data)) << size;
    }
}

TEST(Digest, UnreadablePathsFailWithTheIoError) {
    oi::test::TempDir dir;
    // On Linux a directory can be opened for reading and only the read fails, so this covers a
    // read error, while the missing file below covers a failed open.
    auto directory = calc_md5(dir.path().string(), false);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
    auto missing = calc_sha512((dir / "missing").string(), true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
