#include "transfer/download_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.h"
#include "core/strings.h"

namespace oi::transfer {

// A claimed numbered folder: its lock, held from the claim until the process exits.
struct RunFolder::Claim {
    FileLock lock;
    std::filesystem::path cache_root;
    std::filesystem::path folder;
};

namespace {

// Taken (waiting) around claiming a run's folder and removing those of installers that are gone,
// and held only that long. A numbered lock file is opened only under it, so removing one cannot
// leave a process holding the lock of a file that is no longer there while another creates the
// file anew and takes the same number.
constexpr const char* kClaimsLockName = ".claims.lock";

// Whether files of `owner` count as the installer's: its user's, or anyone's when it runs as root
// (which may install for a user over what that user's own runs left).
bool owned_by_us(uid_t owner) { return owner == ::geteuid() || ::geteuid() == 0; }

// A folder the installer made: a real folder, not a link to one, owned by the user it runs as.
// The cleanup deletes what such folders hold, so nothing that leads elsewhere may pass for one.
bool is_own_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && owned_by_us(info.st_uid);
}

std::filesystem::path folder_lock_path(const std::filesystem::path& cache_root, const std::string& number) {
    return cache_root / (number + ".lock");
}

// The first numbered folder under the cache that no other running installer holds.
Result<RunFolder::Claim> claim_free_folder(const std::filesystem::path& cache_root) {
    for (int n = 1;; ++n) {
        OI_TRY(lock, FileLock::try_acquire(folder_lock_path(cache_root, std::to_string(n))));
        if (!*lock) continue;
        return RunFolder::Claim{std::move(**lock), cache_root, cache_root / std::to_string(n)};
    }
}

// The folder of this process's last run stays claimed until the process ends: a Retry continues
// in it, and meanwhile no other installer takes it for a dead one's and removes it.
std::mutex idle_claim_mutex;
std::optional<RunFolder::Claim> idle_claim;

bool is_folder_number(std::string_view name) {
    return !name.empty() && name.front() != '0' &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A lock file the installer made beside a numbered folder: a regular file with one link.
bool is_own_lock_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && owned_by_us(info.st_uid);
}

// Removes the numbered folders (and their lock files) of installers that no longer run: those
// whose lock this process can take. A live installer holds its folder's lock from its claim until
// it exits, so its folder is never touched; a dead one's lock went with its process.
void remove_leftover_downloads(const std::filesystem::path& cache_root, const std::filesystem::path& own) {
    std::set<std::string> numbers;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache_root, ec)) {
        const std::string name = entry.path().filename().string();
        if (is_folder_number(name))
            numbers.insert(name);
        else if (name.ends_with(".lock") && is_folder_number(std::string_view(name).substr(0, name.size() - 5)))
            numbers.insert(name.substr(0, name.size() - 5));
    }
    for (const std::string& number : numbers) {
        const std::filesystem::path folder = cache_root / number;
        if (folder == own) continue;
        // Every installer makes the lock file before its folder, so a numbered folder without one
        // (or with anything but a real folder of ours at its name) is someone else's.
        const bool folder_ours =
            is_own_folder(folder) || !std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
        if (!is_own_lock_file(folder_lock_path(cache_root, number)) || !folder_ours) {
            log::app().warn("{} in the download folder is not one an installer made: left alone",
                            debug_quoted(folder.string()));
            continue;
        }
        auto lock = FileLock::try_acquire(folder_lock_path(cache_root, number));
        if (!lock || !*lock) continue;
        if (std::filesystem::remove_all(folder, ec); ec) {
            log::app().warn("cannot remove the downloads of an earlier installer in {}: {}",
                            debug_quoted(folder.string()), ec.message());
            continue;
        }
        std::filesystem::remove(folder_lock_path(cache_root, number), ec);
        log::app().info("removed the downloads of an installer that no longer runs: {}", debug_quoted(folder.string()));
    }
}

// The role folders claimed in this process, so two acquisitions of one role never share one.
std::mutex& role_mutex() {
    static std::mutex instance;
    return instance;
}
std::set<std::string>& claimed_roles() {
    static std::set<std::string> instance;
    return instance;
}

}  // namespace

Result<std::filesystem::path> own_folder(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        log::app().warn(
            "{} is a link, not a folder the installer made: the link is removed, what it leads to is "
            "left alone",
            debug_quoted(path.string()));
        if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
    }
    std::error_code ec;
    if (::stat(path.c_str(), &info) != 0) std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::from_error_code(ec));
    if (!is_own_folder(path))
        return fail("the download folder " + debug_quoted(path.string()) + " is not a folder the installer made");
    return path;
}

RunFolder::RunFolder(Claim claim)
    : path_(std::move(claim.folder)), lock_(std::move(claim.lock)), cache_root_(std::move(claim.cache_root)) {}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::exchange(other.lock_, std::nullopt)),
      cache_root_(std::move(other.cache_root_)) {}

RunFolder::~RunFolder() {
    if (!lock_) return;
    std::lock_guard lock(idle_claim_mutex);
    idle_claim = Claim{std::move(*lock_), std::move(cache_root_), std::move(path_)};
}

Result<DownloadCache> DownloadCache::open(const std::filesystem::path& root) {
    OI_TRY(made, own_folder(root));
    return DownloadCache(std::move(*made));
}

Result<RunFolder> DownloadCache::claim_run_folder(const std::filesystem::path& install_lock) const {
    OI_TRY(claims, FileLock::acquire(root_ / kClaimsLockName));
    std::optional<RunFolder::Claim> claim;
    {
        std::lock_guard lock(idle_claim_mutex);
        if (idle_claim && idle_claim->cache_root == root_) claim = std::move(idle_claim);
        idle_claim.reset();
    }
    if (!claim) {
        OI_TRY(claimed, claim_free_folder(root_));
        claim = std::move(*claimed);
    }
    // A folder that is not the installer's own ends the claim with the run, lock and all.
    OI_TRY(made, own_folder(claim->folder));
    if (auto installing = FileLock::try_acquire(install_lock); installing && *installing)
        remove_leftover_downloads(root_, *made);
    return RunFolder(std::move(*claim));
}

RoleFolder::RoleFolder(const std::filesystem::path& run_folder, const std::string& role) {
    std::lock_guard lock(role_mutex());
    const std::filesystem::path wanted = run_folder / role;
    path_ = wanted;
    for (int n = 2; claimed_roles().contains(path_.string()); ++n)
        path_ = wanted.parent_path() / (wanted.filename().string() + "-" + std::to_string(n));
    claimed_roles().insert(path_.string());
}

RoleFolder::~RoleFolder() {
    std::lock_guard lock(role_mutex());
    claimed_roles().erase(path_.string());
}

}  // namespace oi::transfer
