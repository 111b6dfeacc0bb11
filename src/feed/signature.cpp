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

namespace {

// The signature file's one line, decoded; a malformed file is told apart from a signature that
// does not match.
Result<std::vector<unsigned char>> read_signature_file(std::string_view signature_text) {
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
    auto signature = decode_base64(line);
    if (!signature) return fail(ErrorKind::feed, "the feed's signature is not Base64");
    if (signature->size() != kFeedSignatureSize)
        return fail(ErrorKind::feed, "the feed's signature is " + std::to_string(signature->size()) +
                                         " bytes, an Ed25519 signature is " + std::to_string(kFeedSignatureSize));
    return std::move(*signature);
}

// Whether `key` made `signature` over the feed; an error only when OpenSSL cannot check at all.
Result<bool> signed_by(std::string_view feed_bytes, const std::vector<unsigned char>& signature,
                       const FeedPublicKey& key) {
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
    const int verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                          reinterpret_cast<const unsigned char*>(feed_bytes.data()), feed_bytes.size());
    // A failed check leaves its reasons in the thread's OpenSSL error queue, where a later TLS call
    // on this thread would find them.
    ERR_clear_error();
    return verified == 1;
}

}  // namespace

Status verify_feed_signature(std::string_view feed_bytes, std::string_view signature_text, const FeedPublicKey& key) {
    return verify_feed_signature(feed_bytes, signature_text, std::vector<FeedPublicKey>{key});
}

Status verify_feed_signature(std::string_view feed_bytes, std::string_view signature_text,
                             const std::vector<FeedPublicKey>& keys) {
    OI_TRY(signature, read_signature_file(signature_text));
    for (const FeedPublicKey& key : keys) {
        OI_TRY(matches, signed_by(feed_bytes, *signature, key));
        if (*matches) return {};
    }
    const std::string signer =
        keys.size() == 1 ? "another key" : "none of the product's " + std::to_string(keys.size()) + " keys";
    return fail(ErrorKind::feed, "the feed's signature does not match: the feed was changed or signed by " + signer);
}

Result<std::vector<FeedPublicKey>> parse_public_keys(std::string_view text) {
    std::vector<FeedPublicKey> keys;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find_first_of(",;", start), text.size());
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        while (!piece.empty() && is_ascii_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_ascii_space(piece.back())) piece.remove_suffix(1);
        // "a;b;" is how a CMake list can end; an empty place between separators names no key.
        if (piece.empty()) continue;
        auto key = parse_public_key(piece);
        if (!key) {
            if (keys.empty() && end == text.size()) return fail(key.error());
            return fail(ErrorKind::feed,
                        "key " + std::to_string(keys.size() + 1) + " of the list: " + key.error().message);
        }
        keys.push_back(*key);
    }
    if (keys.empty()) return fail(ErrorKind::feed, "the feed's public key is empty");
    return keys;
}

namespace {

// Exactly `count` ASCII digits at `at`, as a number.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Result<std::chrono::sys_seconds> parse_expiry(std::string_view text) {
    using namespace std::chrono;
    const auto malformed = [&] {
        return fail(ErrorKind::feed, "the feed's expiry \"" + std::string(text) +
                                         "\" is not a date (2027-06-30) or a UTC date-time (2027-06-30T12:00:00Z)");
    };
    const auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !m || !d || text[4] != '-' || text[7] != '-') return malformed();
    const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
    if (!date.ok()) return malformed();
    sys_seconds moment = sys_days(date);
    if (text.size() == 10) return moment;
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    if (text[10] != 'T' || !hour || !minute || text[13] != ':' || *hour > 23 || *minute > 59) return malformed();
    std::string_view zone = text.substr(16);
    int second = 0;
    if (zone.starts_with(':')) {
        const auto given = digits(text, 17, 2);
        if (!given || *given > 59) return malformed();
        second = *given;
        zone = text.substr(19);
    }
    // Without its zone a time would mean each Mac's own local time; UTC alone keeps one moment.
    if (zone != "Z" && zone != "+00:00") return malformed();
    return moment + hours(*hour) + minutes(*minute) + seconds(second);
}

Status check_expiry(std::string_view expires, std::chrono::system_clock::time_point now) {
    OI_TRY(moment, parse_expiry(expires));
    // In seconds: a far date such as 2999 does not fit the clock's nanoseconds.
    if (std::chrono::floor<std::chrono::seconds>(now) >= *moment)
        return fail(ErrorKind::feed, "the feed expired on " + std::string(expires));
    return {};
}

}  // namespace oi::feed
