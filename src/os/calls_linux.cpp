#include "os/calls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace oi::os {

int make_cloexec_pipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

// The kernel kills the child when the thread that forked it ends. A parent that ended before the
// request was made is seen through the parent id, which then names another process.
bool bind_child_to_parent(pid_t parent) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == parent;
}

void adopt_child(pid_t) noexcept {}

void kill_child(pid_t child) noexcept { ::kill(child, SIGKILL); }

// The second field of /proc/PID/statm, in pages. Read with plain calls: the sampling runs every
// 20 ms while a bounded child runs.
std::uint64_t resident_bytes(pid_t child) noexcept {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(child));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t peak_resident_bytes(const struct rusage& usage) noexcept {
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

void advise_sequential_read(int fd) noexcept { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int sync_file_system(int fd) noexcept { return ::syncfs(fd) == 0 ? 0 : errno; }

}  // namespace oi::os
