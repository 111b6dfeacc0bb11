// The macOS side of os/calls.h. Linux builds compile it (without linking it) against the
// C library's headers and a stand-in for <sys/event.h>.
#include <fcntl.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/calls.h"

namespace oi::os {

namespace {

void close_on_exec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The guard holds none of the installer's descriptors: a pipe end kept open here would keep the
// installer waiting for the end of an output (or of the exec report) that the tool has closed.
void close_all_but(int kept) noexcept {
    rlimit limit{};
    rlim_t count = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) count = limit.rlim_cur;
    if (count > 65536) count = 65536;
    for (int fd = 0; static_cast<rlim_t>(fd) < count; ++fd)
        if (fd != kept) ::close(fd);
}

// Ends the guard the way the tool ended, so the installer reads the tool's exit code or signal.
[[noreturn]] void end_as(int status) noexcept {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace

// No pipe2 here: the flag is set right after the pipe is made. The child-process code makes its
// pipes under the lock it forks under, so no child of ours can be forked in between.
int make_cloexec_pipe(int fds[2]) noexcept {
    if (::pipe(fds) != 0) return errno;
    close_on_exec(fds[0]);
    close_on_exec(fds[1]);
    return 0;
}

// macOS has no parent-death signal, and a kqueue watch does not live through exec. So the child
// forked by the installer stays a small guard: it watches the installer with a kqueue
// EVFILT_PROC/NOTE_EXIT filter, forks the tool, and kills the tool when the installer ends, also by
// kill -9 or a crash; otherwise it ends as the tool ended. A process group alone, ended by the
// installer on its way out, would leave the tool running after a kill -9, writing on into a folder
// the next run installs into. The guard leads a process group that holds the tool as well, so
// kill_child reaches both.
bool bind_child_to_parent(pid_t parent) noexcept {
    ::setpgid(0, 0);
    const int queue = ::kqueue();
    // Without a queue (or a second process) the tool still runs, unwatched: it is still killed
    // through its group when the installer ends on its own terms.
    if (queue < 0) return ::getppid() == parent;
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(parent), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    // ESRCH: the installer has ended already.
    if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0 || ::getppid() != parent) {
        ::close(queue);
        return false;
    }
    const pid_t tool = ::fork();
    if (tool < 0) {
        ::close(queue);
        return true;
    }
    // A kqueue is not inherited by fork, so the tool's side has nothing to close.
    if (tool == 0) return true;

    close_all_but(queue);
    EV_SET(&change, static_cast<uintptr_t>(tool), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    const bool watching_tool = ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
    for (;;) {
        int status = 0;
        // Reaped before each wait: a tool that ended before its watch was added sends no event.
        if (::waitpid(tool, &status, watching_tool ? WNOHANG : 0) == tool) end_as(status);
        struct kevent event {};
        const int got = ::kevent(queue, nullptr, 0, &event, 1, nullptr);
        if (got < 0 && errno != EINTR) {
            while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
            }
            end_as(status);
        }
        if (got == 1 && event.ident == static_cast<uintptr_t>(parent)) {
            ::kill(tool, SIGKILL);
            ::_exit(127);
        }
    }
}

// Made from both sides, so the group exists before the installer may kill it, whichever side
// runs first.
void adopt_child(pid_t child) noexcept { ::setpgid(child, child); }

void kill_child(pid_t child) noexcept {
    if (::kill(-child, SIGKILL) != 0) ::kill(child, SIGKILL);
}

// Nothing to ask: read-ahead grows by itself for a file read in order, and F_NOCACHE would keep
// the archive out of the cache that the 7z tool reads it from next.
// The child is the guard, whose own memory says nothing of the tool's.
std::uint64_t resident_bytes(pid_t) noexcept { return 0; }

std::uint64_t peak_resident_bytes(const struct rusage& usage) noexcept {
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

void advise_sequential_read(int) noexcept {}

// macOS has no syncfs, and sync(2) only schedules the writes: the caller syncs file by file.
int sync_file_system(int) noexcept { return ENOTSUP; }

}  // namespace oi::os
