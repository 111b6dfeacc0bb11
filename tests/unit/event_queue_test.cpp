#include "shell/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace oi::shell {
namespace {

std::string progress(const char* state, const char* role, const char* percent) {
    return std::string("{\"state\":\"") + state + "\",\"role\":" + role + ",\"progress\":" + percent +
           ",\"total_bytes\":100}";
}

TEST(EventQueue, ProgressOfOnePhaseAndRoleKeepsOnlyTheNewestWhileWaiting) {
    struct Case {
        const char* name;
        PendingEvent waiting;
        PendingEvent next;
        bool replaces;
    };
    const std::string finished = "{\"error\":false,\"message\":null}";
    const std::vector<Case> cases = {
        {"same phase and role",
         {"install_state_changed", progress("Downloading", "null", "10.0")},
         {"install_state_changed", progress("Downloading", "null", "20.0")},
         true},
        {"same phase, named role",
         {"install_state_changed", progress("Installing", "\"core\"", "10.0")},
         {"install_state_changed", progress("Installing", "\"core\"", "50.0")},
         true},
        {"phase change",
         {"install_state_changed", progress("Downloading", "null", "100.0")},
         {"install_state_changed", progress("Installing", "\"core\"", "0.0")},
         false},
        {"phase change below 100",
         {"install_state_changed", progress("Parsing", "null", "10.0")},
         {"install_state_changed", progress("Downloading", "null", "0.0")},
         false},
        {"other role",
         {"install_state_changed", progress("Installing", "\"core\"", "40.0")},
         {"install_state_changed", progress("Installing", "\"web\"", "10.0")},
         false},
        {"a finished step stays",
         {"install_state_changed", progress("Installing", "\"core\"", "100.0")},
         {"install_state_changed", progress("Installing", "\"core\"", "100.0")},
         false},
        {"no progress: a phase marker stays",
         {"install_state_changed", progress("Installing", "\"installer\"", "null")},
         {"install_state_changed", progress("Installing", "\"installer\"", "10.0")},
         false},
        {"the finish event stays",
         {"install_state_changed", progress("Downloading", "null", "10.0")},
         {"install_finished", finished},
         false},
        {"nothing replaces the finish event", {"install_finished", finished}, {"install_finished", finished}, false},
        {"unreadable payload",
         {"install_state_changed", "{"},
         {"install_state_changed", progress("Downloading", "null", "20.0")},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(replaces(c.waiting, c.next), c.replaces) << c.name;
}

TEST(EventQueue, CoalescesOnlyAtTheTailAndAsksForOneDeliveryPerBatch) {
    EventQueue queue;
    EXPECT_TRUE(queue.push("install_state_changed", progress("Parsing", "null", "null")));
    EXPECT_FALSE(queue.push("install_state_changed", progress("Downloading", "null", "0.0")));
    for (int percent = 1; percent <= 99; ++percent)
        EXPECT_FALSE(queue.push("install_state_changed",
                                progress("Downloading", "null", (std::to_string(percent) + ".0").c_str())));
    EXPECT_FALSE(queue.push("install_state_changed", progress("Downloading", "null", "100.0")));
    EXPECT_FALSE(queue.push("install_state_changed", progress("Installing", "\"core\"", "0.0")));
    EXPECT_FALSE(queue.push("install_finished", "{\"error\":false,\"message\":null}"));

    const auto batch = queue.take_all();
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0].payload_json, progress("Parsing", "null", "null"));
    EXPECT_EQ(batch[1].payload_json, progress("Downloading", "null", "100.0"));
    EXPECT_EQ(batch[2].payload_json, progress("Installing", "\"core\"", "0.0"));
    EXPECT_EQ(batch[3].event, "install_finished");

    // Once taken, the next event starts a new batch, which needs a delivery of its own.
    EXPECT_TRUE(queue.take_all().empty());
    EXPECT_TRUE(queue.push("install_state_changed", progress("Downloading", "null", "5.0")));
}

TEST(EventQueue, EventsFromManyThreadsKeepEachThreadsOrderAndNothingButProgressIsDropped) {
    EventQueue queue;
    constexpr int kThreads = 4;
    constexpr int kEvents = 2000;
    std::atomic<int> running = kThreads;
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread)
        senders.emplace_back([&, thread] {
            const std::string role = "\"role" + std::to_string(thread) + "\"";
            for (int i = 0; i < kEvents; ++i) {
                // Every tenth event of a thread is a marker no other event may replace.
                const bool marker = i % 10 == 0;
                queue.push(marker ? "marker" : "install_state_changed",
                           marker ? std::to_string(thread) + ":" + std::to_string(i)
                                  : progress("Downloading", role.c_str(), (std::to_string(i % 99) + ".0").c_str()));
            }
            --running;
        });
    std::vector<std::vector<int>> markers(kThreads);
    auto drain = [&] {
        for (const auto& event : queue.take_all()) {
            if (event.event != "marker") continue;
            const auto colon = event.payload_json.find(':');
            markers[static_cast<std::size_t>(std::stoi(event.payload_json.substr(0, colon)))].push_back(
                std::stoi(event.payload_json.substr(colon + 1)));
        }
    };
    while (running > 0) drain();
    for (auto& sender : senders) sender.join();
    drain();
    for (const auto& seen : markers) {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents / 10));
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i * 10));
    }
}

}  // namespace
}  // namespace oi::shell
