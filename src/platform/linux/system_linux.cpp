#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace oi::platform {

int make_cloexec_pipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

// The kernel kills the child when the thread that forked it ends. A parent that ended before the
// request was made is seen through the parent id, which then names another process.
bool bind_child_to_parent(pid_t parent) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == parent;
}

void adopt_child(pid_t) noexcept {}

void kill_child(pid_t child) noexcept { ::kill(child, SIGKILL); }

void advise_sequential_read(int fd) noexcept { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace oi::platform
