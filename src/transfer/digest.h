#pragma once

#include <string>

#include "core/error.h"

namespace oi::transfer {

// Digests of a file on disk, read in one streaming pass of 8192-byte blocks, so memory use does
// not depend on the file's size. The text is lower-case hexadecimal, or standard Base64 with
// padding when `as_base64` is set.
Result<std::string> calc_md5(const std::string& path, bool as_base64);
Result<std::string> calc_sha512(const std::string& path, bool as_base64);

std::string to_hex(const unsigned char* bytes, std::size_t size);
std::string to_base64(const unsigned char* bytes, std::size_t size);

}  // namespace oi::transfer
