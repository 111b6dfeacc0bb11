#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/stop.h"

namespace oi::transfer {

// The two digests a feed gives: MD5 as hexadecimal, SHA-512 as Base64.
enum class DigestKind { md5_hex, sha512_base64 };

// The kind of digest `expected` is written in: 32 characters are an MD5, anything else SHA-512.
DigestKind digest_kind_of(const std::string& expected);

// Hashes a file while its byte ranges are still being written, so the digest is there a moment
// after the last byte lands instead of after a second full read. Writers report each range once
// it is in the file; a thread of the hasher's own hashes the contiguous prefix from byte 0 as it
// grows, read back from the page cache, so no writer ever waits for the digest (a connection that
// stopped reading to hash would fall behind its peers). Every member may be called from any thread.
class PrefixHasher {
public:
    explicit PrefixHasher(DigestKind kind);
    ~PrefixHasher();
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // The file the ranges are written into; read only.
    Status open(const std::filesystem::path& path);

    // `length` bytes from `offset` are in the file and will not change any more.
    void written(std::uint64_t offset, std::uint64_t length);

    // The file is written again from byte 0: everything hashed or reported so far is void.
    void reset();

    // The digest of the whole file as it is now; hashes whatever the reports did not cover.
    Result<std::string> finish();

    // How far the contiguous prefix has been hashed.
    std::uint64_t hashed() const;

private:
    void advance();
    Status hash_until(std::uint64_t end);
    void run(StopToken stop);

    DigestKind kind_;
    int fd_ = -1;

    // Reported ranges, merged: start → end (exclusive).
    mutable std::mutex ranges_mutex_;
    std::map<std::uint64_t, std::uint64_t> ranges_;

    // The digest state and how far it reaches; one thread hashes at a time.
    mutable std::mutex hash_mutex_;
    struct Context;
    std::unique_ptr<Context> context_;
    std::uint64_t hashed_ = 0;
    bool failed_ = false;

    // Set by written(), taken by the hashing thread; under ranges_mutex_.
    bool reported_ = false;
    std::condition_variable wake_;
    // Last: stops before what it hashes goes away.
    StoppableThread hashing_;
};

}  // namespace oi::transfer
