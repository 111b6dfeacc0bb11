// Prints the MD5 (hex) and SHA-512 (Base64) of a file the way the installer computes them, so
// the benchmark can time each against `openssl dgst`.
#include <cstdio>
#include <cstring>

#include "transfer/digest.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "md5") != 0 && std::strcmp(argv[1], "sha512") != 0)) {
        std::fprintf(stderr, "usage: %s md5|sha512 FILE\n", argv[0]);
        return 2;
    }
    const bool md5 = std::strcmp(argv[1], "md5") == 0;
    auto digest = md5 ? oi::transfer::calc_md5(argv[2], false) : oi::transfer::calc_sha512(argv[2], true);
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
}
