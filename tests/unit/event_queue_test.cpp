/*
 * Tests the queue that carries events from sending threads to one reader. A push may overwrite the
 * waiting event at the tail when both are progress of the same phase and role; replaces() decides
 * that, and the first test covers its rules case by case. The push result tells the sender whether
 * a delivery must be scheduled, and take_all empties the queue and so starts a new batch. The last
 * test runs several senders against a draining thread.
 */
#include "shell/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace oi::shell {
namespace {

using app::Event;
using app::InstallResult;
using app::InstallState;
using app::InstallStatePayload;

// The total is the same for each event, so the cases differ only in phase, role and percentage.
Event progress(InstallState state, std::optional<std::string> role, std::optional<double> percent) {
    return InstallStatePayload{state, std::move(role), percent, 100};
}

// An event is replaceable only while its step is unfinished: 10 gives way to 20, but a waiting 100
// stays even when another 100 follows, so the reader sees each step end.
TEST(EventQueue, ProgressOfOnePhaseAndRoleKeepsOnlyTheNewestWhileWaiting) {
    struct Case {
        const char* name;
        Event waiting;
        Event next;
        bool replaces;
    };
    using enum InstallState;
    const Event finished = InstallResult{false, std::nullopt};
    // NaN compares false with every number, so a plain "below 100" or "at least 100" test would
    // silently sort it to one side; two cases pin both directions.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"same phase and role", progress(Downloading, {}, 10.0), progress(Downloading, {}, 20.0), true},
        {"same phase, named role", progress(Installing, "core", 10.0), progress(Installing, "core", 50.0), true},
        {"phase change", progress(Downloading, {}, 100.0), progress(Installing, "core", 0.0), false},
        {"phase change below 100", progress(Parsing, {}, 10.0), progress(Downloading, {}, 0.0), false},
        {"other role", progress(Installing, "core", 40.0), progress(Installing, "web", 10.0), false},
        {"named and unnamed role", progress(Installing, {}, 40.0), progress(Installing, "", 50.0), false},
        {"a finished step stays", progress(Installing, "core", 100.0), progress(Installing, "core", 100.0), false},
        {"no progress: a phase marker stays", progress(Installing, "installer", {}),
         progress(Installing, "installer", 10.0), false},
        {"progress that is no number stays", progress(Downloading, {}, nan), progress(Downloading, {}, 20.0), false},
        {"nor replaces", progress(Downloading, {}, 10.0), progress(Downloading, {}, nan), false},
        {"the finish event stays", progress(Downloading, {}, 10.0), finished, false},
        {"nothing replaces the finish event", finished, finished, false},
    };
    for (const auto& c : cases) EXPECT_EQ(replaces(c.waiting, c.next), c.replaces) << c.name;
}

// Only the push into an empty queue returns true. The later ones return false, whether they
// replace the tail or are appended, because the delivery already asked for will take them too.
TEST(EventQueue, CoalescesOnlyAtTheTailAndAsksForOneDeliveryPerBatch) {
    using enum InstallState;
    EventQueue queue;
    EXPECT_TRUE(queue.push(progress(Parsing, {}, {})));
    EXPECT_FALSE(queue.push(progress(Downloading, {}, 0.0)));
    // With the 0 before and the 100 after, these make 101 download events, which collapse into the
    // single 100 expected below.
    for (int percent = 1; percent <= 99; ++percent) EXPECT_FALSE(queue.push(progress(Downloading, {}, percent)));
    EXPECT_FALSE(queue.push(progress(Downloading, {}, 100.0)));
    EXPECT_FALSE(queue.push(progress(Installing, "core", 0.0)));
    EXPECT_FALSE(queue.push(InstallResult{false, std::nullopt}));

    const auto batch = queue.take_all();
    const std::vector<Event> expected = {progress(Parsing, {}, {}), progress(Downloading, {}, 100.0),
                                         progress(Installing, "core", 0.0), InstallResult{false, std::nullopt}};
    EXPECT_EQ(batch, expected);

    // Once taken, the next event starts a new batch, which needs a delivery of its own.
    EXPECT_TRUE(queue.take_all().empty());
    EXPECT_TRUE(queue.push(progress(Downloading, {}, 5.0)));
}

TEST(EventQueue, EventsFromManyThreadsKeepEachThreadsOrderAndNothingButProgressIsDropped) {
    EventQueue queue;
    constexpr int kThreads = 4;
    constexpr int kEvents = 2000;
    std::atomic<int> running = kThreads;
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread)
        senders.emplace_back([&, thread] {
            const std::string role = "role" + std::to_string(thread);
            // The percentage runs from 0 to 98 and never reaches 100, so no progress event counts
            // as a finished step. Each marker carries "thread:index", for example "2:30".
            for (int i = 0; i < kEvents; ++i) {
                // Every tenth event of a thread is a marker no other event may replace.
                if (i % 10 == 0)
                    queue.push(InstallResult{true, std::to_string(thread) + ":" + std::to_string(i)});
                else
                    queue.push(progress(InstallState::Downloading, role, i % 99));
            }
            // Counted down after the thread's last push, so zero means that all events are in the
            // queue.
            --running;
        });
    std::vector<std::vector<int>> markers(kThreads);
    auto drain = [&] {
        for (const auto& event : queue.take_all()) {
            // Progress is ignored here, since how much of it survives depends on the timing of the
            // threads.
            const auto* marker = std::get_if<InstallResult>(&event);
            if (marker == nullptr) continue;
            const std::string& text = *marker->message;
            const auto colon = text.find(':');
            markers[static_cast<std::size_t>(std::stoi(text.substr(0, colon)))].push_back(
                std::stoi(text.substr(colon + 1)));
        }
    };
    while (running > 0) drain();
    for (auto& sender : senders) sender.join();
    // Events pushed between the loop's last take_all and its check of the counter are still
    // waiting, so one more drain is needed after the joins.
    drain();
    for (const auto& seen : markers) {
        // Each thread sends 2000 / 10 = 200 markers, numbered 0, 10, up to 1990. Equal values at
        // equal places prove that none was lost, doubled or reordered.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents / 10));
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i * 10));
    }
}

}  // namespace
}  // namespace oi::shell
