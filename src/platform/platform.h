#pragma once

#include <filesystem>
#include <optional>

namespace oi::platform {

// The user's home directory: $HOME when it is set and not empty, otherwise the password
// database entry of the real user. None when neither gives one.
std::optional<std::filesystem::path> home_dir();

// "Library/Logs" and "Library/Application Support" under the home directory. Linux keeps the
// macOS layout so that every path is the same relative to home on both systems.
std::optional<std::filesystem::path> logs_dir();
std::optional<std::filesystem::path> app_data_dir();

}  // namespace oi::platform
