#pragma once

// The download cache: one numbered folder per running installer, claimed by a lock file beside it
// that its process holds until it exits, and in it one folder per component being acquired. A
// Retry continues in its process's folder with whatever the failed run verified or half fetched;
// the folders of installers that are gone are removed while no installer installs.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_lock.h"

namespace oi::transfer {

// `path` as a folder of the installer's own, made when nothing is there. A link there (to a
// folder of photos, say) is removed, never followed: what it leads to is left alone. Anything else
// that is not such a folder fails the run rather than be written into or cleaned up.
Result<std::filesystem::path> own_folder(const std::filesystem::path& path);

// One run's numbered folder. When it goes, its claim stays with the process for the next run, so
// no other installer takes the folder for a dead one's meanwhile.
class RunFolder {
public:
    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder();

    const std::filesystem::path& path() const { return path_; }

    struct Claim;

private:
    friend class DownloadCache;
    explicit RunFolder(Claim claim);

    std::filesystem::path path_;
    std::optional<FileLock> lock_;
    std::filesystem::path cache_root_;
};

class DownloadCache {
public:
    // The cache at `root`, made as a folder of the installer's own.
    static Result<DownloadCache> open(const std::filesystem::path& root);

    // This run's folder: the one this process used before, or the first that no other running
    // installer holds. While `install_lock` is free (no installer is installing), what installers
    // that no longer run left in the cache goes first.
    Result<RunFolder> claim_run_folder(const std::filesystem::path& install_lock) const;

    const std::filesystem::path& root() const { return root_; }

private:
    explicit DownloadCache(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

// The folder of one acquisition in a run's folder, named after its role, so two components whose
// URLs end in the same file name never write one file at once. A role that is being acquired twice
// at the same time gets a numbered folder for the second.
class RoleFolder {
public:
    RoleFolder(const std::filesystem::path& run_folder, const std::string& role);
    ~RoleFolder();
    RoleFolder(const RoleFolder&) = delete;
    RoleFolder& operator=(const RoleFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace oi::transfer
