#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace oi {

// Whether the owner of a StoppableThread has asked its body to end.
class StopToken {
public:
    StopToken() = default;
    bool stop_requested() const noexcept { return flag_ && flag_->load(std::memory_order_acquire); }

private:
    friend class StoppableThread;
    explicit StopToken(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<const std::atomic<bool>> flag_;
};

// A thread of an object's own that sleeps on the object's condition variable between turns, and
// is told to stop and joined before the object goes: the part of std::jthread and std::stop_token
// this code needs. A Mac's libc++ has those only as an experimental feature before LLVM 20, which
// a release build cannot rely on.
//
// The stop request is set under `mutex` and then `wake` is notified, so a body that checks
// stop_requested() in its wait's predicate, under `mutex`, cannot sleep through it. Hence no
// member may be called with `mutex` held.
class StoppableThread {
public:
    StoppableThread() = default;

    // Runs body(StopToken) on a new thread; throws std::system_error when none can be started.
    template <class Body>
    StoppableThread(std::mutex& mutex, std::condition_variable& wake, Body&& body)
        : mutex_(&mutex), wake_(&wake), flag_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread(std::forward<Body>(body), StopToken(flag_));
    }

    StoppableThread(StoppableThread&& other) noexcept { take(other); }
    StoppableThread& operator=(StoppableThread&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            take(other);
        }
        return *this;
    }
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;
    ~StoppableThread() { stop_and_join(); }

    void request_stop() {
        if (!flag_) return;
        {
            std::lock_guard lock(*mutex_);
            flag_->store(true, std::memory_order_release);
        }
        wake_->notify_all();
    }

    void stop_and_join() {
        request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    void take(StoppableThread& other) noexcept {
        mutex_ = std::exchange(other.mutex_, nullptr);
        wake_ = std::exchange(other.wake_, nullptr);
        flag_ = std::move(other.flag_);
        thread_ = std::move(other.thread_);
    }

    std::mutex* mutex_ = nullptr;
    std::condition_variable* wake_ = nullptr;
    std::shared_ptr<std::atomic<bool>> flag_;
    std::thread thread_;
};

}  // namespace oi
