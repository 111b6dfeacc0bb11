#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/host.h"
#include "install/state_files.h"

namespace oi::install {

inline constexpr const char* kFailedToRunInstaller = "Failed to run installer";

// Unpacks each support component into `install_dir`, replacing the old copy of its role, with an
// "Installing" event before each one. Stops at the first error.
Status install_components(const std::vector<LocalComponent>& components, const std::filesystem::path& install_dir,
                          Host& host);

// Unpacks the "installer" component's archive, the application bundle, into the Applications
// folder. The archive is unpacked into a staging folder beside the bundle first; the old bundle
// is replaced only after that succeeded, so a broken archive never costs the user the
// application they have.
Status install_application(const std::vector<LocalComponent>& components, const std::string& name);

// "/Applications/{name}.app" (on Linux under $HOME).
Result<std::filesystem::path> bundle_path(const std::string& name);

}  // namespace oi::install
