#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/stop.h"

namespace {

// A body that sleeps until stopped, with no timeout: a stop request it sleeps through hangs the
// test. Many short lives make it likely that some requests land while the body is between its
// check of the flag and its sleep, or before it first waits at all.
TEST(StoppableThread, TheOwnerGoingWakesAndJoinsTheBodyWhereverItIs) {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<int> ended = 0;
    constexpr int kLives = 300;
    for (int i = 0; i < kLives; ++i) {
        oi::StoppableThread thread(mutex, wake, [&](oi::StopToken stop) {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stop.stop_requested(); });
            ++ended;
        });
    }
    EXPECT_EQ(ended, kLives);
}

TEST(StoppableThread, AssigningStopsAndJoinsTheThreadItReplaces) {
    std::mutex mutex;
    std::condition_variable wake;
    bool first_ended = false;
    auto sleeper = [&](bool* ended) {
        return [&, ended](oi::StopToken stop) {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stop.stop_requested(); });
            *ended = true;
        };
    };
    bool second_ended = false;
    oi::StoppableThread thread(mutex, wake, sleeper(&first_ended));
    thread = oi::StoppableThread(mutex, wake, sleeper(&second_ended));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(first_ended);
        EXPECT_FALSE(second_ended);
    }
    oi::StoppableThread moved(std::move(thread));
    thread.stop_and_join();  // moved from: nothing left to stop
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(second_ended);
    }
    moved.stop_and_join();
    EXPECT_TRUE(second_ended);
    EXPECT_FALSE(oi::StopToken().stop_requested());
}

}  // namespace
