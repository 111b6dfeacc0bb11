#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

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

// The keys a product accepts, as the build setting carries them: one key, or several separated
// by "," or ";" (whitespace around each ignored), so that installers built during a key change
// trust the old and the new one. Every key must parse; an empty list is refused.
Result<std::vector<FeedPublicKey>> parse_public_keys(std::string_view text);

// As above, the signature accepted when any of `keys` made it. A malformed file is refused
// before any key is tried.
Status verify_feed_signature(std::string_view feed_bytes, std::string_view signature_text,
                             const std::vector<FeedPublicKey>& keys);

// A feed's `expires` value: an ISO 8601 date ("2027-06-30", the moment that day begins in UTC)
// or date-time in UTC ("2027-06-30T12:00Z", "2027-06-30T12:00:00Z", or "+00:00" for "Z").
// Anything else, a local time or another offset included, is refused.
Result<std::chrono::sys_seconds> parse_expiry(std::string_view text);

// Fails, naming the date, when the feed expires at or before `now`, or when its date does not
// read.
Status check_expiry(std::string_view expires, std::chrono::system_clock::time_point now);

}  // namespace oi::feed
