#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace oi {

// Runs `body(i)` for every i from 0 to count - 1 on a fixed set of at most `workers` threads,
// which take the indices in order as they become free: the first `workers` items start at once,
// every later one as soon as an earlier one has ended. Returns every item's result in index
// order once all have ended. An item whose body throws yields an error ("task panicked: ...")
// in its place and the others go on; so does every item left when no worker could be started.
template <class T, class F>
std::vector<Result<T>> run_bounded(std::size_t count, std::size_t workers, F&& body) {
    static_assert(std::is_convertible_v<std::invoke_result_t<F&, std::size_t>, T>);
    std::vector<std::optional<Result<T>>> slots(count);
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                slots[i].emplace(body(i));
            } catch (const std::exception& e) {
                slots[i].emplace(fail(std::string("task panicked: ") + e.what()));
            } catch (...) {
                slots[i].emplace(fail("task panicked"));
            }
        }
    };
    std::optional<Error> not_started;
    {
        std::vector<Task<void>> threads;
        const std::size_t wanted = std::min(count, workers == 0 ? std::size_t{1} : workers);
        for (std::size_t t = 0; t < wanted; ++t) threads.push_back(Task<void>::spawn(work));
        for (auto& thread : threads)
            if (auto joined = thread.join(); !joined && !not_started) not_started = joined.error();
    }
    std::vector<Result<T>> results;
    results.reserve(count);
    for (auto& slot : slots) {
        if (slot)
            results.push_back(std::move(*slot));
        else
            results.push_back(fail(not_started.value_or(Error("task ended without a result"))));
    }
    return results;
}

}  // namespace oi
