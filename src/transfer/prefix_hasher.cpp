/*
 * Computes a file's digest while the file is still being filled out of order. Reports are merged
 * into a map of ranges, and a background thread reads back and hashes whatever joins up with the
 * bytes already hashed; finish() hashes the remainder on the caller's thread. One mutex guards the
 * reports and another the digest state and descriptor, so reporting a range does not wait for a
 * file read. A failure while following the reports is remembered until reset().
 */
#include "transfer/prefix_hasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "transfer/digest.h"

namespace oi::transfer {

namespace {

// Read back in pieces of this size: large enough to cost little per call, small enough that the
// hasher's memory does not grow with the file.
constexpr std::size_t kReadBlock = 256 * 1024;

}  // namespace

struct PrefixHasher::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    std::vector<unsigned char> block = std::vector<unsigned char>(kReadBlock);
};

DigestKind digest_kind_of(const std::string& expected) {
    return expected.size() == kMd5HexLength ? DigestKind::md5_hex : DigestKind::sha512_base64;
}

// The thread starts last, once the digest state it uses is set up.
PrefixHasher::PrefixHasher(DigestKind kind) : kind_(kind), context_(std::make_unique<Context>()) {
    reset();
    hashing_ = StoppableThread(ranges_mutex_, wake_, [this](StopToken stop) { run(stop); });
}

// The thread must be joined before the descriptor it reads from is closed.
PrefixHasher::~PrefixHasher() {
    hashing_.stop_and_join();
    if (fd_ >= 0) ::close(fd_);
}

void PrefixHasher::run(StopToken stop) {
    for (;;) {
        {
            std::unique_lock lock(ranges_mutex_);
            wake_.wait(lock, [&] { return reported_ || stop.stop_requested(); });
            if (stop.stop_requested()) return;
            // Cleared before hashing, so a range reported during advance() causes another pass
            // instead of being lost.
            reported_ = false;
        }
        advance();
    }
}

// Call this before the first written(): a reported prefix with no open file marks the digest
// failed. If opening fails, the previous descriptor stays in use. Hashing progress is not reset
// here.
Status PrefixHasher::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::lock_guard lock(hash_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return {};
}

void PrefixHasher::reset() {
    // Both mutexes are taken together, without deadlock, so the thread cannot pair old ranges with
    // a fresh digest.
    std::scoped_lock lock(hash_mutex_, ranges_mutex_);
    ranges_.clear();
    hashed_ = 0;
    failed_ = !context_->md || EVP_DigestInit_ex(context_->md.get(),
                                                 kind_ == DigestKind::md5_hex ? EVP_md5() : EVP_sha512(), nullptr) != 1;
}

void PrefixHasher::written(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    {
        std::lock_guard lock(ranges_mutex_);
        std::uint64_t start = offset;
        std::uint64_t end = offset + length;
        // Merge with every range that touches or overlaps [start, end).
        auto it = ranges_.upper_bound(start);
        // The range before may reach into this one. With 0-100 and 200-300 known, reporting
        // 100-200 steps back to the first, then absorbs both and leaves 0-300.
        if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
        while (it != ranges_.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(start, end);
        reported_ = true;
    }
    wake_.notify_one();
}

void PrefixHasher::advance() {
    // In steps, so reset() and finish() never wait long for the hashing thread.
    constexpr std::uint64_t kStep = 8 * 1024 * 1024;
    for (;;) {
        std::lock_guard hashing(hash_mutex_);
        std::uint64_t reach = hashed_;
        {
            std::lock_guard lock(ranges_mutex_);
            // Only the last range starting at or before hashed_ can extend the prefix. With 100
            // bytes hashed and ranges 0-300 and 500-600, reach is 300; the gap holds back the rest
            // until it is filled.
            auto it = ranges_.upper_bound(hashed_);
            if (it != ranges_.begin() && std::prev(it)->second > hashed_) reach = std::prev(it)->second;
        }
        if (reach <= hashed_ || failed_) return;
        if (auto done = hash_until(std::min(reach, hashed_ + kStep)); !done) {
            failed_ = true;
            return;
        }
    }
}

// The caller holds hash_mutex_. hashed_ moves by what each read returned, so a short read simply
// continues from there, and pread leaves the file position alone.
Status PrefixHasher::hash_until(std::uint64_t end) {
    if (fd_ < 0) return fail("the hashed file is not open");
    while (hashed_ < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - hashed_, kReadBlock));
        const ssize_t count = ::pread(fd_, context_->block.data(), want, static_cast<off_t>(hashed_));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(Error::from_errno(errno));
        // Without this, a file shorter than the reported ranges would keep the loop running
        // forever.
        if (count == 0) return fail("the file ends before byte " + std::to_string(end));
        EVP_DigestUpdate(context_->md.get(), context_->block.data(), static_cast<std::size_t>(count));
        hashed_ += static_cast<std::uint64_t>(count);
    }
    return {};
}

// Call it once writing is over: gaps that were not reported are hashed as they stand in the file.
// After a digest is returned, another call fails until reset().
Result<std::string> PrefixHasher::finish() {
    std::lock_guard lock(hash_mutex_);
    if (failed_) return fail("the digest could not follow the download");
    if (fd_ < 0) return fail("the hashed file is not open");
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) return fail(Error::from_errno(errno));
    // Bytes already hashed cannot be taken back out of the digest, so a shorter file has no valid
    // result.
    if (static_cast<std::uint64_t>(size) < hashed_) return fail("the file shrank while it was hashed");
    if (auto rest = hash_until(static_cast<std::uint64_t>(size)); !rest) return fail(rest.error());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1) return fail("cannot finish the digest");
    failed_ = true;  // the context is spent until the next reset
    return kind_ == DigestKind::md5_hex ? to_hex(digest, length) : to_base64(digest, length);
}

std::uint64_t PrefixHasher::hashed() const {
    std::lock_guard lock(hash_mutex_);
    return hashed_;
}

}  // namespace oi::transfer
