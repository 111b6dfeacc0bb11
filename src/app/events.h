#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/host.h"

namespace oi::app {

enum class InstallState { Parsing = 1, Downloading = 2, Installing = 3 };

inline constexpr const char* kInstallStateChanged = "install_state_changed";
inline constexpr const char* kInstallFinished = "install_finished";

struct InstallStatePayload {
    InstallState state = InstallState::Parsing;
    std::optional<std::string> role;
    std::optional<double> progress;  // percent; written as null when absent or not finite
    std::optional<std::uint64_t> total_bytes;
};

struct InstallResult {
    bool error = false;
    std::optional<std::string> message;
};

// {"state":"Downloading","role":null,"progress":42.5,"total_bytes":1048576}; whole numbers keep
// a ".0" (0.0, 100.0) so the page always sees a float.
std::string to_json(const InstallStatePayload& payload);
// {"error":true,"message":"Download failed"}
std::string to_json(const InstallResult& result);

// Emits install_state_changed; an emission failure is dropped, the run goes on.
void update_install_state(Host& host, InstallState state, std::optional<std::string> role,
                          std::optional<double> progress, std::optional<std::uint64_t> total_bytes);

}  // namespace oi::app
