#pragma once

#include <string>

#include "feed/manifest.h"
#include "install/state_files.h"
#include "transfer/download.h"

namespace oi::transfer {

inline constexpr std::uint64_t kComponentTimeoutSeconds = 90;
inline constexpr int kComponentAttempts = 3;

// Downloads one component into its own folder under `download_dir` and verifies it against its
// digest, with up to three attempts. When the same wrong digest comes back twice, the digest of
// the same role in the alternate feed is taken instead. Never fails: a result without `path`
// means no verified file was obtained.
install::LocalComponent download_componment(const feed::Component& component, const std::string& download_dir,
                                            const std::string& alternate_feed_url, ProgressSender progress);

// The digest of `path` in the form `expected` is written in: MD5 in hexadecimal for 32
// characters, SHA-512 in Base64 otherwise. Empty when the file cannot be read.
std::string digest_like(const std::string& path, const std::string& expected);

// Whether `computed` (from digest_like) names the same bytes as `expected`.
bool digest_matches(const std::string& computed, const std::string& expected);

}  // namespace oi::transfer
