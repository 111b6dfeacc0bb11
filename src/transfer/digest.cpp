/*
 * Turns a file's contents into a printable digest. Both public entry points only pick an OpenSSL
 * algorithm and hand over to one shared routine, which opens the file, feeds it block by block
 * into a digest context and passes the raw result to one of the two text encoders. No state
 * outlives a call, and open or read failures come back as errno-based errors.
 */
#include "transfer/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "os/calls.h"

namespace oi::transfer {

namespace {

constexpr std::size_t kBlockSize = 8192;

// Closes the descriptor on every way out of the hashing routine, early error returns included.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::string> digest_file(const std::string& path, const EVP_MD* algorithm, bool as_base64) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    FdCloser closer{fd};
    // The kernel reads ahead more eagerly when it knows the whole file is read in order.
    os::advise_sequential_read(fd);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
        return fail("cannot initialise the digest");
    unsigned char block[kBlockSize];
    for (;;) {
        ssize_t count = ::read(fd, block, sizeof block);
        if (count < 0) {
            // A signal interrupted the read before any data arrived, so the same position is read
            // again.
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("cannot finish the digest");
    return as_base64 ? to_base64(digest, length) : to_hex(digest, length);
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xa7 becomes "a7".
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::string to_base64(const unsigned char* bytes, std::size_t size) {
    // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra byte. A 64-byte SHA-512 needs 4 * 22 + 1 = 89; the call
    // returns 88, and the resize drops the NUL.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

Result<std::string> calc_md5(const std::string& path, bool as_base64) {
    return digest_file(path, EVP_md5(), as_base64);
}

Result<std::string> calc_sha512(const std::string& path, bool as_base64) {
    return digest_file(path, EVP_sha512(), as_base64);
}

}  // namespace oi::transfer
