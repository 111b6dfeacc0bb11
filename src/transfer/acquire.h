#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/components.h"
#include "transfer/download.h"

namespace oi::transfer {

inline constexpr std::chrono::milliseconds kComponentTimeout{90'000};
// A component download must move at least this much in every kComponentTimeout (about 730 B/s on
// average): a slow real network passes, a trickle that is all but dead fails its try.
inline constexpr std::uint64_t kComponentStallBytes = 64 * 1024;
inline constexpr int kComponentAttempts = 3;

// A second opinion on the digest of `role`, asked with the acquisition's own client. The install
// run answers it from the alternate feed; the acquisition only knows that it may ask.
using AlternateDigest = std::function<Result<std::string>(const net::HttpClient& client, const std::string& role)>;

// Downloads one component into its own folder under `download_dir` and verifies it against its
// digest, with up to three attempts, through a client that goes by `proxies`. When the same wrong
// digest comes back twice, the digest that `alternate_digest` gives is taken instead. Never
// fails: a result without `path` means no verified file was obtained.
LocalComponent download_componment(const Component& component, const std::string& download_dir,
                                   const AlternateDigest& alternate_digest, ProgressSender progress,
                                   const net::ProxyVariables& proxies);

// The digest of `path` in the form `expected` is written in: MD5 in hexadecimal for 32
// characters, SHA-512 in Base64 otherwise. Empty when the file cannot be read.
std::string digest_like(const std::string& path, const std::string& expected);

// Whether `computed` (from digest_like) names the same bytes as `expected`.
bool digest_matches(const std::string& computed, const std::string& expected);

}  // namespace oi::transfer
