#include "feed/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oi::feed {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard Base64: whole groups of four, "=" only as the padding of the last group, and
// unused bits of the last character zero. OpenSSL's decoders skip whitespace and accept
// non-canonical text, so that one signature could be written in many ways; here it has one.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64_value(text[i]);
        if (value < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>((group >> bits) & 0xff));
        }
    }
    if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<FeedPublicKey> parse_public_key(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return fail(ErrorKind::feed, "the feed's public key is empty");
    const auto bytes = decode_base64(text);
    if (!bytes) return fail(ErrorKind::feed, "the feed's public key is not Base64");
    if (bytes->size() != FeedPublicKey::kSize)
        return fail(ErrorKind::feed, "the feed's public key is " + std::to_string(bytes->size()) +
                                         " bytes, an Ed25519 public key is " + std::to_string(FeedPublicKey::kSize));
    FeedPublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    return key;
}

Status verify_feed_signature(std::string_view feed_bytes, std::string_view signature_text, const FeedPublicKey& key) {
    std::string_view line = signature_text;
    if (line.ends_with("\r\n")) {
        line.remove_suffix(2);
    } else if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.empty()) return fail(ErrorKind::feed, "the feed's signature file is empty");
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return fail(ErrorKind::feed, "the feed's signature file holds more than one line");
    for (const char c : line)
        if (is_ascii_space(c)) return fail(ErrorKind::feed, "the feed's signature holds whitespace");
    const auto signature = decode_base64(line);
    if (!signature) return fail(ErrorKind::feed, "the feed's signature is not Base64");
    if (signature->size() != kFeedSignatureSize)
        return fail(ErrorKind::feed, "the feed's signature is " + std::to_string(signature->size()) +
                                         " bytes, an Ed25519 signature is " + std::to_string(kFeedSignatureSize));

    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()), &EVP_PKEY_free);
    if (!public_key) {
        ERR_clear_error();
        return fail(ErrorKind::feed, "the feed's public key cannot be loaded");
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes the message itself: no digest is named, and the whole feed goes in one call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
        ERR_clear_error();
        return fail(ErrorKind::feed, "cannot set up the check of the feed's signature");
    }
    const int verified = EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                                          reinterpret_cast<const unsigned char*>(feed_bytes.data()), feed_bytes.size());
    // A failed check leaves its reasons in the thread's OpenSSL error queue, where a later TLS call
    // on this thread would find them.
    ERR_clear_error();
    if (verified != 1)
        return fail(ErrorKind::feed,
                    "the feed's signature does not match: the feed was changed or signed by another key");
    return {};
}

}  // namespace oi::feed
