#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace oi {

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(Error::from_errno(errno));
        if (written == 0) return fail("write accepted no bytes");
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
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
        if (static_cast<std::uint64_t>(got) > max_bytes - content.size()) {
            ::close(fd);
            return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view text, Sync sync) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(errno));
    Status written = write_all(fd, text);
    // The data must be on disk before the rename makes it the file.
    if (written && sync == Sync::yes && ::fsync(fd) != 0) written = fail(Error::from_errno(errno));
    if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(Error::from_errno(errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace oi
