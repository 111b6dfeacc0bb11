#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/components.h"
#include "core/error.h"

namespace oi::install {

inline constexpr const char* kStateFileName = "componments.json";
inline constexpr const char* kCacheDirName = "installer-cache";
inline constexpr const char* kExtraInfoFileName = "app-extra-info.json";
// The version of the release installed last, for the installer alone: the product reads
// componments.json as one member per role, so the release's version cannot go there.
inline constexpr const char* kInstalledReleaseFileName = "installed-release.json";

// The per-user application data directory joined with `name`; creates nothing.
Result<std::filesystem::path> get_appdata_dir(const std::string& name);

// Returns `path` when anything exists there (following links), otherwise creates it as a
// directory with its missing parents.
Result<std::filesystem::path> make_dir_exist(std::filesystem::path path);

// The state file's text: one compact JSON object keyed by role, the later of two equal roles
// winning. "node_modules" may have been installed as an archive file, "node_modules.asar".
Result<std::string> components_json(const std::filesystem::path& install_dir,
                                    const std::vector<LocalComponent>& components);

// Writes the state file atomically: the text goes to a temporary file in the same folder that is
// then renamed over the old one, so readers see the old file or the new one, never a torn one.
Status write_components_json(const std::filesystem::path& state_file, const std::filesystem::path& install_dir,
                             const std::vector<LocalComponent>& components);

// Stores the page's extra product information as "app-extra-info.json" in `data_root`, byte for
// byte. The folder must exist already.
Status write_extra_app_info(const std::filesystem::path& data_root, std::string_view info);

// {"version":"..."} in "installed-release.json" in `data_root`, written atomically; read back as
// the version, none when the file is missing or not of that form.
Status write_installed_release(const std::filesystem::path& data_root, const std::string& version);
std::string installed_release_json(const std::string& version);
std::optional<std::string> read_installed_release(const std::filesystem::path& data_root);

}  // namespace oi::install
