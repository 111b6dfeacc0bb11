#include "platform/platform.h"

namespace oi::platform {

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

}  // namespace oi::platform
