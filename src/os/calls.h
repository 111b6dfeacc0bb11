#pragma once

// The system calls under child processes and file reads that differ between Linux and macOS.
// This folder is the ground floor of the include graph: it names nothing of the project's, so core
// (child processes), transfer (digests) and install (syncs) stand on it.

#include <sys/types.h>

#include <cstdint>

struct rusage;

namespace oi::os {

// Makes a pipe whose ends are both closed on exec. Returns 0 or the errno of the failure.
// Linux sets the flag atomically. macOS has no pipe2, so the flag follows the pipe: a fork in
// another thread in between would hand the ends to that child, which is why the child-process
// code makes its pipes under the same lock as its forks.
int make_cloexec_pipe(int fds[2]) noexcept;

// Called in a child right after fork, before exec, with the id of the process that forked it:
// binds the child to that process, so the program it runs is ended (SIGKILL) when the parent
// ends, however it ends (kill -9 included). Returns false when the parent has ended already; the
// child then exits without running anything. Async-signal-safe.
bool bind_child_to_parent(pid_t parent) noexcept;

// Called in the parent right after fork with the child's id, before anyone may end the child.
void adopt_child(pid_t child) noexcept;

// Ends (SIGKILL) a child started with the two calls above, with whatever it runs for us.
void kill_child(pid_t child) noexcept;

// The resident memory of a running child, in bytes; 0 where the system does not tell (macOS, where
// the child is the guard and the tool runs under it).
std::uint64_t resident_bytes(pid_t child) noexcept;

// The peak resident memory that wait4 reported, in bytes (Linux counts it in KiB, macOS in bytes).
std::uint64_t peak_resident_bytes(const struct rusage& usage) noexcept;

// Tells the system that the file open on `fd` is about to be read once from start to end, so it
// can read ahead further. Only a hint: nothing fails without it.
void advise_sequential_read(int fd) noexcept;

// Writes every file of the file system that `fd` (any file or folder on it) lives on to the disk
// and waits for it: 0, or an errno value, ENOTSUP where the system has no such call and each file
// must be synced on its own.
int sync_file_system(int fd) noexcept;

}  // namespace oi::os
