#include "app/events.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <spdlog/fmt/fmt.h>

namespace oi::app {

namespace {

std::string_view state_name(InstallState state) {
    switch (state) {
        case InstallState::Parsing: return "Parsing";
        case InstallState::Downloading: return "Downloading";
        case InstallState::Installing: return "Installing";
    }
    return "Parsing";
}

// The shortest text that reads back as the same double, with ".0" on whole numbers.
std::string float_json(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Texts may come from outside (feed roles, server errors); bad UTF-8 must not stop an event.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const InstallStatePayload& payload) {
    std::string json = R"({"state":")" + std::string(state_name(payload.state)) + R"(","role":)";
    json += payload.role ? json_string(*payload.role) : "null";
    json += R"(,"progress":)";
    json += payload.progress && std::isfinite(*payload.progress) ? float_json(*payload.progress) : "null";
    json += R"(,"total_bytes":)";
    json += payload.total_bytes ? std::to_string(*payload.total_bytes) : "null";
    return json + "}";
}

std::string to_json(const InstallResult& result) {
    return std::string(R"({"error":)") + (result.error ? "true" : "false") + R"(,"message":)" +
           (result.message ? json_string(*result.message) : "null") + "}";
}

void update_install_state(Host& host, InstallState state, std::optional<std::string> role,
                          std::optional<double> progress, std::optional<std::uint64_t> total_bytes) {
    (void)host.emit(kInstallStateChanged, to_json(InstallStatePayload{state, std::move(role), progress, total_bytes}));
}

}  // namespace oi::app
