#include "shell/event_queue.h"

#include <nlohmann/json.hpp>

namespace oi::shell {

namespace {

constexpr std::string_view kProgressEvent = "install_state_changed";

struct Progress {
    nlohmann::json state;
    nlohmann::json role;
    double percent = 0;
};

std::optional<Progress> progress_of(const PendingEvent& pending) {
    if (pending.event != kProgressEvent) return std::nullopt;
    const auto payload = nlohmann::json::parse(pending.payload_json, nullptr, false);
    if (!payload.is_object() || !payload.contains("progress") || !payload["progress"].is_number()) return std::nullopt;
    return Progress{payload.value("state", nlohmann::json()), payload.value("role", nlohmann::json()),
                    payload["progress"].get<double>()};
}

}  // namespace

bool replaces(const PendingEvent& waiting, const PendingEvent& next) {
    const auto before = progress_of(waiting);
    if (!before || before->percent >= 100.0) return false;
    const auto after = progress_of(next);
    return after && after->state == before->state && after->role == before->role;
}

bool EventQueue::push(std::string event, std::string payload_json) {
    PendingEvent next{std::move(event), std::move(payload_json)};
    std::lock_guard lock(mutex_);
    if (!pending_.empty() && replaces(pending_.back(), next)) {
        pending_.back() = std::move(next);
        return false;
    }
    pending_.push_back(std::move(next));
    return pending_.size() == 1;
}

std::vector<PendingEvent> EventQueue::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
}

}  // namespace oi::shell
