#pragma once

#include <mutex>
#include <vector>

#include "app/events.h"

namespace oi::shell {

// Events waiting for the window's thread. A busy window must never hold up the downloads, so a
// progress event replaces the one waiting at the end of the queue when both report the same phase
// and role; everything else (phase changes, finished steps, install_finished) keeps its place and
// order. The page only shows the newest progress of a phase anyway.
class EventQueue {
public:
    // True when the queue was empty before: the caller schedules one delivery for the batch.
    bool push(app::Event event);

    // Everything waiting, in emission order.
    std::vector<app::Event> take_all();

private:
    std::mutex mutex_;
    std::vector<app::Event> pending_;
};

// Whether `next` may replace `waiting` in the queue.
bool replaces(const app::Event& waiting, const app::Event& next);

}  // namespace oi::shell
