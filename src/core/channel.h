#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace oi {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

inline constexpr const char* kChannelClosed = "channel closed";

// The sending side of a bounded channel. Copies are further senders; the channel closes for the
// receiver when the last one is gone. A send waits while the channel is full, so a slow receiver
// slows the senders down instead of letting memory grow.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Fails with "channel closed" when the receiver is gone.
    Status send(T value) {
        if (!state_) return fail(kChannelClosed);
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) return fail(kChannelClosed);
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return {};
    }

    void reset() {
        release();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->not_empty.notify_all();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving side. Dropping it makes every waiting and later send fail.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, or none once the channel is empty and every sender is gone.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        lock.unlock();
        state_->not_full.notify_one();
        return value;
    }

    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_->not_full.notify_all();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oi
