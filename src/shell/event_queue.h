#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace oi::shell {

struct PendingEvent {
    std::string event;
    std::string payload_json;
};

// Events waiting for the window's thread. A busy window must never hold up the downloads, so a
// progress event replaces the one waiting at the end of the queue when both report the same phase
// and role; everything else (phase changes, finished steps, install_finished) keeps its place and
// order. The page only shows the newest progress of a phase anyway.
class EventQueue {
public:
    // True when the queue was empty before: the caller schedules one delivery for the batch.
    bool push(std::string event, std::string payload_json);

    // Everything waiting, in emission order.
    std::vector<PendingEvent> take_all();

private:
    std::mutex mutex_;
    std::vector<PendingEvent> pending_;
};

// Whether `next` may replace `waiting` in the queue.
bool replaces(const PendingEvent& waiting, const PendingEvent& next);

}  // namespace oi::shell
