#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/components.h"
#include "transfer/download.h"

namespace oi::transfer {

inline constexpr int kComponentAttempts = 3;

// How long a component may take. A request that moves no byte for `stall` ends its try (a server
// or proxy that accepts and never answers, a connection that died). The whole acquisition, every
// attempt included, ends `base` plus one second per `bytes_per_second` of the feed's size after
// it started: a trickling server fails a small component in about a minute, while a large one
// keeps hours on a slow link (400 MiB: 7 hours at the default rate). A feed without a size leaves
// only the stall rule.
struct TimeBounds {
    std::chrono::milliseconds stall{30'000};
    std::chrono::milliseconds base{60'000};
    std::uint64_t bytes_per_second = 16 * 1024;
};
inline constexpr TimeBounds kTimeBounds{};

// The time bound of a component of `size` bytes; none for a size of 0 (unknown).
std::optional<std::chrono::milliseconds> time_bound(std::uint64_t size, const TimeBounds& bounds = kTimeBounds);

// What a retry after a wrong digest sends with every request: a cache on the way (a proxy's, the
// maker's CDN) that holds an older copy under the same URL must ask the server again.
inline const net::Headers kRevalidate = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};

// A second opinion on the digest of `role`, asked with the acquisition's own client. The install
// run answers it from the alternate feed; the acquisition only knows that it may ask.
using AlternateDigest = std::function<Result<std::string>(const net::HttpClient& client, const std::string& role)>;

// Downloads one component into its own folder under `download_dir` and verifies it against its
// digest, with up to three attempts within `bounds`, through a client that goes by `proxies`.
// After a wrong digest every request asks caches to revalidate and nothing of the failed bytes is
// kept. When the same wrong digest comes back twice, the digest that `alternate_digest` gives is
// taken instead. Never fails: a result without `path` means no verified file was obtained.
LocalComponent download_componment(const Component& component, const std::string& download_dir,
                                   const AlternateDigest& alternate_digest, ProgressSender progress,
                                   const net::ProxyVariables& proxies, const TimeBounds& bounds = kTimeBounds);

// The digest of `path` in the form `expected` is written in: MD5 in hexadecimal for 32
// characters, SHA-512 in Base64 otherwise. Empty when the file cannot be read.
std::string digest_like(const std::string& path, const std::string& expected);

// Whether `computed` (from digest_like) names the same bytes as `expected`.
bool digest_matches(const std::string& computed, const std::string& expected);

}  // namespace oi::transfer
