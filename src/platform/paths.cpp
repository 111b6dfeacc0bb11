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

}  // namespace oi::platform
