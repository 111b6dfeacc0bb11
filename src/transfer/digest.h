#pragma once

#include <string>

#include "core/error.h"

namespace oi::transfer {

// A feed's digest of this length is an MD5 in hexadecimal; any other is a Base64 SHA-512.
inline constexpr std::size_t kMd5HexLength = 32;

// Digests of a file on disk, read in one streaming pass of 8192-byte blocks, so memory use does
// not depend on the file's size. The text is lower-case hexadecimal, or standard Base64 with
// padding when `as_base64` is set.
Result<std::string> calc_md5(const std::string& path, bool as_base64);
Result<std::string> calc_sha512(const std::string& path, bool as_base64);

std::string to_hex(const unsigned char* bytes, std::size_t size);
std::string to_base64(const unsigned char* bytes, std::size_t size);

}  // namespace oi::transfer
