#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace oi {

// An advisory lock (flock) on a lock file, held until the object goes; it is released by the
// kernel too when the process ends, so a crashed run never leaves a stale lock behind.
class FileLock {
public:
    // Waits until the lock is free.
    static Result<FileLock> acquire(const std::filesystem::path& path);
    // None when another process holds it.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace oi
