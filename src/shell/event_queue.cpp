/*
 * Merges progress events as they are pushed and hands over the whole batch in one swap under the
 * same mutex, so each batch needs one delivery.
 */
#include "shell/event_queue.h"

#include <cmath>
#include <utility>

namespace oi::shell {

namespace {

// The progress of an install_state_changed event that has one.
const app::InstallStatePayload* progress_of(const app::Event& event) {
    const auto* state = std::get_if<app::InstallStatePayload>(&event);
    return state != nullptr && state->progress && std::isfinite(*state->progress) ? state : nullptr;
}

}  // namespace

bool replaces(const app::Event& waiting, const app::Event& next) {
    const auto* before = progress_of(waiting);
    // A waiting 100 is never overwritten: 40, 70, 100, 100 pushed for one state and role leave
    // 100, 100.
    if (before == nullptr || *before->progress >= 100.0) return false;
    const auto* after = progress_of(next);
    return after != nullptr && after->state == before->state && after->role == before->role;
}

bool EventQueue::push(app::Event event) {
    std::lock_guard lock(mutex_);
    if (!pending_.empty() && replaces(pending_.back(), event)) {
        pending_.back() = std::move(event);
        // The push that began this batch already returned true.
        return false;
    }
    pending_.push_back(std::move(event));
    return pending_.size() == 1;
}

std::vector<app::Event> EventQueue::take_all() {
    std::lock_guard lock(mutex_);
    // Leaves the queue empty, so the next push returns true again.
    return std::exchange(pending_, {});
}

}  // namespace oi::shell
