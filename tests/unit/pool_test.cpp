/*
 * Runs numbered items through run_bounded and checks how many ran at once, on how many threads,
 * and what came back for each. The bodies share counters under one mutex, and the first ones to
 * start hold each other up until as many run as the bounds allow. The counters are read without
 * the mutex afterwards, which relies on run_bounded returning only once every body has ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"

namespace {

TEST(RunBounded, RunsEveryItemOnAtMostItsWorkersAndAnswersInOrder) {
    struct Case {
        std::size_t count;
        std::size_t workers;
        std::optional<std::size_t> throwing;  // this item's body throws
    };
    // The throwing items sit at different places: 9 comes after the first eight, 0 is the first
    // item of a single worker, which must still run the other four, and 11 is the very last.
    const std::vector<Case> cases = {
        {0, 8, std::nullopt}, {3, 8, std::nullopt}, {40, 8, std::nullopt}, {40, 8, 9}, {5, 1, 0}, {12, 4, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", workers " + std::to_string(c.workers));
        const std::size_t together = std::min(c.count, c.workers);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0, most_running = 0, started = 0;
        std::set<std::thread::id> threads;
        std::vector<std::size_t> first_started;
        bool all_together = false;
        auto results = oi::run_bounded<std::size_t>(c.count, c.workers, [&](std::size_t i) {
            std::unique_lock lock(mutex);
            ++running;
            ++started;
            most_running = std::max(most_running, running);
            threads.insert(std::this_thread::get_id());
            // The first `together` items wait for each other: they must all be running at once,
            // and none of the later ones may have started in their place.
            if (started <= together) {
                // Workers may reach the mutex in any order, so the indexes are sorted before they
                // are compared with 0, 1, 2 and so on.
                first_started.push_back(i);
                changed.notify_all();
                // Waiting releases the mutex, which lets the other bodies in, while this item
                // still counts as running. The time limit keeps a pool with too few workers from
                // hanging the test.
                all_together = changed.wait_for(lock, std::chrono::seconds(20), [&] { return started >= together; });
            }
            --running;
            if (c.throwing == i) throw std::runtime_error("boom");
            return i * i;
        });
        // With no items no body runs, and the flag keeps its initial false.
        EXPECT_TRUE(c.count == 0 || all_together);
        EXPECT_LE(most_running, together);
        EXPECT_LE(threads.size(), together);
        std::sort(first_started.begin(), first_started.end());
        for (std::size_t i = 0; i < first_started.size(); ++i) EXPECT_EQ(first_started[i], i);
        ASSERT_EQ(results.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            if (c.throwing == i) {
                ASSERT_FALSE(results[i]);
                EXPECT_EQ(results[i].error().message, "task panicked: boom");
            } else {
                ASSERT_TRUE(results[i]) << i;
                EXPECT_EQ(*results[i], i * i);
            }
        }
    }
}

}  // namespace
