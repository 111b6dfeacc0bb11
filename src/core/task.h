#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace oi {

// A body running on a thread of its own. Joining yields the body's value, or an error when the
// body threw (a panic) or no thread could be started; the process never goes down with a task.
// A task that is never joined is joined when its handle is destroyed, so nothing it captured
// by reference is used after its owner has gone.
template <class T>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            wait();
            slot_ = std::move(other.slot_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~Task() { wait(); }

    template <class F>
    static Task spawn(F&& body) {
        Task task;
        task.slot_ = std::make_shared<std::optional<Result<T>>>();
        try {
            task.thread_ = std::thread([slot = task.slot_, body = std::forward<F>(body)]() mutable {
                try {
                    if constexpr (std::is_void_v<T>) {
                        body();
                        slot->emplace();
                    } else {
                        slot->emplace(body());
                    }
                } catch (const std::exception& e) {
                    slot->emplace(fail(std::string("task panicked: ") + e.what()));
                } catch (...) {
                    slot->emplace(fail("task panicked"));
                }
            });
        } catch (const std::system_error& e) {
            task.slot_->emplace(fail(std::string("cannot start a task: ") + e.what()));
        }
        return task;
    }

    // Lets the body run on by itself; nobody will join it. Only for bodies that own everything
    // they use and end on their own.
    void detach() {
        if (thread_.joinable()) thread_.detach();
        slot_.reset();
    }

    Result<T> join() {
        if (!slot_) return fail("task already joined");
        wait();
        auto slot = std::move(slot_);
        if (!slot->has_value()) return fail("task ended without a result");
        return std::move(**slot);
    }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

    std::shared_ptr<std::optional<Result<T>>> slot_;
    std::thread thread_;
};

template <class F>
auto spawn(F&& body) {
    return Task<std::invoke_result_t<std::decay_t<F>&>>::spawn(std::forward<F>(body));
}

}  // namespace oi
