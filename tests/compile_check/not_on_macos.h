// Read before every file of the macOS compile check: the C library's calls, flags and headers that
// Linux has and macOS does not, so that a file meant to build on a Mac cannot use them by mistake.
// (The folder not_on_macos/ stands in for headers that only Linux has.) What a file needs of them
// goes behind src/platform/ with one implementation per system.
#pragma once
// A system header: the compiler then keeps quiet about poisoning names that are macros already.
#pragma GCC system_header

// Included first, so that their own declarations of the names below come before the poison.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Calls. (splice and tee are left out: the standard library has members of those names.)
#pragma GCC poison pipe2 dup3 accept4 prctl posix_fadvise posix_fallocate fallocate statx copy_file_range
#pragma GCC poison vmsplice syncfs getrandom memfd_create mremap gettid sched_getcpu sched_setaffinity
#pragma GCC poison clock_nanosleep secure_getenv get_current_dir_name strchrnul mempcpy memrchr euidaccess
#pragma GCC poison renameat2 name_to_handle_at epoll_create epoll_create1 inotify_init inotify_init1 eventfd
#pragma GCC poison program_invocation_name program_invocation_short_name sigtimedwait sigwaitinfo
// Flags.
#pragma GCC poison O_PATH O_TMPFILE O_DIRECT O_NOATIME O_LARGEFILE MSG_NOSIGNAL MSG_MORE SOCK_CLOEXEC
#pragma GCC poison SOCK_NONBLOCK MAP_POPULATE POSIX_FADV_SEQUENTIAL POSIX_FADV_WILLNEED POSIX_FADV_DONTNEED
#pragma GCC poison PR_SET_PDEATHSIG SPLICE_F_MOVE
