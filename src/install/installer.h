#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/error.h"

namespace oi::install {

inline constexpr const char* kFailedToRunInstaller = "Failed to run installer";

// Told before each component is unpacked: its role, the percentage of the support components'
// bytes unpacked so far (scaled to 90, the bundle takes the rest) and their total size.
using InstallProgress = std::function<void(const std::string& role, double percent, std::uint64_t total_bytes)>;

// Unpacks each support component into `install_dir`, replacing the old copy of its role, and
// reports on `progress` before each one. Stops at the first error.
Status install_components(const std::vector<LocalComponent>& components, const std::filesystem::path& install_dir,
                          const InstallProgress& progress);

// Unpacks the "installer" component's archive, the application bundle, into the Applications
// folder. The archive is unpacked into a staging folder beside the bundle first; the old bundle
// is replaced only after that succeeded, so a broken archive never costs the user the
// application they have.
Status install_application(const std::vector<LocalComponent>& components, const std::string& name);

// "/Applications/{name}.app" (on Linux under $HOME).
Result<std::filesystem::path> bundle_path(const std::string& name);

}  // namespace oi::install
