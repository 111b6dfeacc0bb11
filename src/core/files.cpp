/*
 * Reads, writes and replaces files through plain descriptors, with failures returned as errors.
 * Files the installer keeps for itself go through open_own_file, which clears the path with
 * remove_if_foreign and then checks what it really opened. Both readers share read_fd, which
 * applies the size limit. write_file_atomically builds on write_all and a rename; making that
 * rename durable is left to sync_folder.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "core/log.h"
#include "core/strings.h"

namespace oi {

namespace {

// The caller has already ruled out a regular file with one link, so a regular file here can only
// be described by its links.
const char* describe(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
    if (S_ISREG(info.st_mode)) return "a file with more than one link";
    return "not a file";
}

// Takes over `fd` and closes it on every way out, so callers must not close it again.
Result<std::string> read_fd(int fd, const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::string content;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int code = errno;
            ::close(fd);
            return fail(Error::from_errno(code));
        }
        if (got == 0) break;
        // `content` never grows past `max_bytes`, so the subtraction cannot wrap. With a limit of
        // 10 and 8 bytes held, a read of 3 is refused because only 2 still fit.
        if (static_cast<std::uint64_t>(got) > max_bytes - content.size()) {
            ::close(fd);
            return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

}  // namespace

bool remove_if_foreign(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at a link itself, where stat would report on its target. A path that cannot be
    // examined counts as nothing to remove.
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) return false;
    log::app().info("{} is {}, not a file the installer made: removed", debug_quoted(path.string()), describe(info));
    std::error_code ec;
    // Deletes a folder with its contents, but of a symbolic link only the link, not what it points
    // to.
    std::filesystem::remove_all(path, ec);
    return true;
}

Result<int> open_own_file(const std::filesystem::path& path, int flags, unsigned mode) {
    // With these flags a link at the end of the path fails with ELOOP, and opening a FIFO returns
    // at once instead of waiting for its other end.
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int tries = 0;; ++tries) {
        (void)remove_if_foreign(path);
        const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
        if (fd < 0) {
            // A link or FIFO that appeared since the look is removed on the next round.
            if ((errno == ELOOP || errno == ENXIO) && tries < 3) continue;
            return fail(Error::from_errno(errno));
        }
        struct stat info {};
        // Asks the descriptor, not the path, so the answer is about the file that was opened even
        // if the path has changed since the look above.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) return fd;
        ::close(fd);
        // `tries` runs from 0 to 3, so a path that keeps turning foreign is given up after four
        // rounds.
        if (tries >= 3) return fail(ErrorKind::io, debug_quoted(path.string()) + " is not a file the installer made");
    }
}

Result<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    OI_TRY(fd, open_own_file(path, O_RDONLY));
    return read_fd(*fd, path, max_bytes);
}

Status sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    const int synced = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (synced != 0) return fail(Error::from_errno(code));
    return {};
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(Error::from_errno(errno));
        // Without this, a write that takes nothing would repeat for ever.
        if (written == 0) return fail("write accepted no bytes");
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Follows links and accepts other kinds of file, unlike read_own_file.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    return read_fd(fd, path, max_bytes);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view text, Sync sync) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary = path;
    // The process id keeps processes apart and the counter keeps calls within one apart, so two
    // writers of the same path do not share a temporary file.
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(errno));
    Status written = write_all(fd, text);
    // The data must be on disk before the rename makes it the file.
    if (written && sync == Sync::yes && ::fsync(fd) != 0) written = fail(Error::from_errno(errno));
    // close comes first in the condition so that it runs after an earlier failure too; that
    // earlier error is the one kept.
    if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(Error::from_errno(errno));
    // On failure only the temporary file goes; the old file at `path` is left as it was.
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace oi
