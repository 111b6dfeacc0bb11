/*
 * Builds and stores the small files that record what is installed, and finds or creates folders.
 * The component list and the release version are first turned into JSON text, which then goes to
 * write_file_atomically; the extra product information goes there unchanged. No state is kept
 * between calls, and none of the writers calls make_dir_exist, so preparing the folder is up to
 * the caller.
 */
#include "install/state_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "platform/platform.h"

namespace oi::install {

Result<std::filesystem::path> get_appdata_dir(const std::string& name) {
    auto base = platform::app_data_dir();
    if (!base) return fail("Could not find app data directory");
    // An absolute `name` would replace the base instead of extending it.
    return *base / name;
}

Result<std::filesystem::path> make_dir_exist(std::filesystem::path path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return path;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::from_error_code(ec));
    return path;
}

Result<std::string> components_json(const std::filesystem::path& install_dir,
                                    const std::vector<LocalComponent>& components) {
    // The ordered type keeps roles in list order; a repeated role keeps its first position but
    // takes the later record.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& component : components) {
        if (component.role == kInstallerRole) continue;  // the bundle is not a support component
        std::filesystem::path path = install_dir / component.role;
        struct stat info {};
        // Only this role is checked on disk: with no /opt/a/node_modules, the path becomes
        // /opt/a/node_modules.asar, while key and role stay "node_modules".
        if (component.role == "node_modules" && ::stat(path.c_str(), &info) != 0)
            path = install_dir / "node_modules.asar";
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["role"] = component.role;
        record["version"] = component.version;
        record["size"] = component.size;
        record["md5"] = component.md5;
        record["path"] = path.string();
        document[component.role] = std::move(record);
    }
    // Strings are checked for UTF-8 only when dumped, not when assigned above.
    try {
        return document.dump();
    } catch (const nlohmann::json::type_error&) {
        // Paths on Linux are bytes; a home folder, name or role that is not UTF-8 cannot be JSON.
        return fail(ErrorKind::io,
                    "cannot write " + std::string(kStateFileName) + ": a role or path is not valid UTF-8");
    }
}

Status write_components_json(const std::filesystem::path& state_file, const std::filesystem::path& install_dir,
                             const std::vector<LocalComponent>& components) {
    OI_TRY(text, components_json(install_dir, components));
    return write_file_atomically(state_file, *text);
}

Status write_extra_app_info(const std::filesystem::path& data_root, std::string_view info) {
    return write_file_atomically(data_root / kExtraInfoFileName, info);
}

std::string installed_release_json(const std::string& version) {
    // Invalid UTF-8 becomes U+FFFD instead of throwing, so such a version reads back altered.
    return nlohmann::json{{"version", version}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status write_installed_release(const std::filesystem::path& data_root, const std::string& version) {
    return write_file_atomically(data_root / kInstalledReleaseFileName, installed_release_json(version));
}

std::optional<std::string> read_installed_release(const std::filesystem::path& data_root) {
    auto text = read_own_file(data_root / kInstalledReleaseFileName, 4096);
    if (!text) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which the object check below
    // also rejects.
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

}  // namespace oi::install
