#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace oi {

namespace {

// A live installer's lock file is always a regular file with one link, so only something else
// (a FIFO that would block the open, a link into another file) is ever replaced here.
Result<int> open_lock_file(const std::filesystem::path& path) { return open_own_file(path, O_RDWR | O_CREAT); }

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    OI_TRY(fd, open_lock_file(path));
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(*fd);
        return fail(Error::from_errno(error));
    }
    return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    OI_TRY(fd, open_lock_file(path));
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(*fd));
    const int error = errno;
    ::close(*fd);
    if (error == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(Error::from_errno(error));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace oi
