#include "app/events.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/host.h"
#include "core/strings.h"

namespace oi::app {

namespace {

// The shortest text that reads back as the same double, with ".0" on whole numbers.
std::string float_json(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Texts may come from outside (feed roles, server errors); bad UTF-8 must not stop an event. An
// error may quote a URL, whose user information the page has no use for.
std::string json_string(const std::string& text) {
    return nlohmann::json(mask_url_userinfo(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Progress that may wait: a finite value short of the step's end.
bool may_wait(const InstallStatePayload& payload) {
    return payload.progress && std::isfinite(*payload.progress) && *payload.progress < 100.0;
}

}  // namespace

std::string_view state_name(InstallState state) {
    switch (state) {
        case InstallState::Parsing: return "Parsing";
        case InstallState::Downloading: return "Downloading";
        case InstallState::Installing: return "Installing";
    }
    return "Parsing";
}

std::string_view event_name(const Event& event) {
    return std::holds_alternative<InstallStatePayload>(event) ? kInstallStateChanged : kInstallFinished;
}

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

std::string payload_json(const Event& event) {
    return std::visit([](const auto& payload) { return to_json(payload); }, event);
}

ProgressLimiter::ProgressLimiter(Host& host, Clock clock) : host_(host), clock_(std::move(clock)) {}

ProgressLimiter::~ProgressLimiter() {
    try {
        flush();
    } catch (...) {
        // Unwinding past a failed run already; its finish event says what happened.
    }
}

void ProgressLimiter::update(InstallStatePayload payload) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto stream = std::ranges::find_if(
        streams_, [&](const Stream& s) { return s.state == payload.state && s.role == payload.role; });
    if (stream != streams_.end() && may_wait(payload) && now - stream->last_emitted < kInterval) {
        stream->held = std::move(payload);
        return;
    }
    if (stream == streams_.end()) {
        streams_.push_back(Stream{payload.state, payload.role, now, std::nullopt});
        stream = std::prev(streams_.end());
    }
    // Whatever another phase or role still holds came first and must not be lost.
    flush_locked(&*stream);
    stream->held.reset();
    stream->last_emitted = now;
    // A host whose window has gone takes no more events; the run goes on without it.
    (void)host_.emit(std::move(payload));
}

void ProgressLimiter::flush() {
    std::lock_guard lock(mutex_);
    flush_locked(nullptr);
}

void ProgressLimiter::flush_locked(const Stream* except) {
    const auto now = clock_();
    for (auto& stream : streams_) {
        if (&stream == except || !stream.held) continue;
        InstallStatePayload held = std::move(*stream.held);
        stream.held.reset();
        stream.last_emitted = now;
        // As above: a host that cannot deliver it has no page left to show it.
        (void)host_.emit(std::move(held));
    }
}

}  // namespace oi::app
