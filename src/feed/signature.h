#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace oi::feed {

// The raw Ed25519 key that a product's feeds are signed with.
struct FeedPublicKey {
    static constexpr std::size_t kSize = 32;
    std::array<unsigned char, kSize> bytes{};

    friend bool operator==(const FeedPublicKey&, const FeedPublicKey&) = default;
};

inline constexpr std::size_t kFeedSignatureSize = 64;

// The key as the build setting and the release tool's .pub file carry it: standard Base64 (with
// padding) of the 32 raw bytes. ASCII whitespace around it is ignored, so a file's final line
// feed does no harm; anything else that is not the canonical Base64 of 32 bytes is refused.
Result<FeedPublicKey> parse_public_key(std::string_view text);

// Checks `signature_text`, the whole content of the feed's .sig file, against the exact bytes of
// the feed. The file is one line: standard Base64 of the 64-byte signature, optionally ended by
// "\n" or "\r\n". Since the signature decides whether a feed is trusted, nothing else is
// tolerated (no other whitespace, no second line), and a malformed file is told apart from a
// signature that does not match.
Status verify_feed_signature(std::string_view feed_bytes, std::string_view signature_text, const FeedPublicKey& key);

}  // namespace oi::feed
