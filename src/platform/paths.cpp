/*
 * Derives the per-user folders from one home lookup and answers in advance whether the user's own
 * rights allow a write or a delete. An absent home passes up through the path functions as
 * nullopt. The two permission checks only inspect the file system, so their answers hold only
 * until something changes it.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace oi::platform {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it sets no limit, hence the fallback size.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when no entry matches; only a null `found` tells. Its strings live
    // in `buffer`, so the path is copied out here.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> logs_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library" / "Logs";
}

std::optional<std::filesystem::path> app_data_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support";
}

std::optional<std::filesystem::path> installer_log_file(std::string_view app_id, std::string_view name) {
    auto logs = logs_dir();
    if (!logs) return std::nullopt;
    return *logs / (std::string(app_id) + ".installer") / (std::string(name) + " Installer.log");
}

bool can_write_folder(const std::filesystem::path& folder) {
    std::filesystem::path probe = folder;
    std::error_code ec;
    // With only /a present, /a/b/c climbs to /a. A dangling link counts as present and then fails
    // access().
    while (!probe.empty() &&
           std::filesystem::symlink_status(probe, ec).type() == std::filesystem::file_type::not_found) {
        if (probe == probe.parent_path()) return false;
        probe = probe.parent_path();
    }
    return !probe.empty() && ::access(probe.c_str(), W_OK | X_OK) == 0;
}

bool can_remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return status.type() == std::filesystem::file_type::not_found;
    // Deleting an entry takes rights on its parent folder, not on the entry.
    if (::access(path.parent_path().c_str(), W_OK | X_OK) != 0 || marked_unchangeable(path)) return false;
    if (status.type() != std::filesystem::file_type::directory) return true;
    if (::access(path.c_str(), W_OK | X_OK | R_OK) != 0) return false;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (marked_unchangeable(it->path())) return false;
        // Plain files need no rights of their own, and access() would follow a link to its target.
        if (it->is_directory(ec) && !it->is_symlink(ec) && ::access(it->path().c_str(), W_OK | X_OK | R_OK) != 0)
            return false;
    }
    return !ec;
}

}  // namespace oi::platform
