#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/channel.h"
#include "core/task.h"

namespace {

TEST(Task, JoinYieldsTheValueOrThePanic) {
    auto value = oi::spawn([] { return 42; });
    EXPECT_EQ(value.join().value(), 42);

    auto panicking = oi::spawn([]() -> int { throw std::runtime_error("boom"); });
    auto joined = panicking.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, "task panicked: boom");

    auto nested = oi::spawn([]() -> oi::Status { return oi::fail("inner"); });
    auto outer = nested.join();
    ASSERT_TRUE(outer);  // the body ran to its end; its own error is a value
    EXPECT_EQ(outer->error().message, "inner");
    EXPECT_FALSE(nested.join());  // a second join has nothing to give
}

TEST(Channel, ManySendersOneReceiverClosesWhenTheLastSenderGoes) {
    auto [sender, receiver] = oi::make_channel<int>(3);
    constexpr int kSenders = 4, kEach = 500;
    std::vector<oi::Task<void>> tasks;
    for (int s = 0; s < kSenders; ++s)
        tasks.push_back(oi::Task<void>::spawn([copy = sender, s]() mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(copy.send(s * kEach + i));
        }));
    sender.reset();
    long long sum = 0;
    int count = 0;
    while (auto value = receiver.recv()) {
        sum += *value;
        ++count;
    }
    EXPECT_EQ(count, kSenders * kEach);
    EXPECT_EQ(sum, static_cast<long long>(kSenders * kEach) * (kSenders * kEach - 1) / 2);
    for (auto& task : tasks) EXPECT_TRUE(task.join());
}

TEST(Channel, AFullChannelBlocksUntilTheReceiverTakesOrGoes) {
    auto [sender, receiver] = oi::make_channel<int>(2);
    std::atomic<int> sent{0};
    auto producer = oi::spawn([&sent, s = sender]() mutable {
        int i = 0;
        while (s.send(i++)) ++sent;
        return i;
    });
    sender.reset();
    while (sent.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent.load(), 2);  // the third send waits for room
    EXPECT_EQ(receiver.recv(), 0);
    while (sent.load() < 3) std::this_thread::yield();
    receiver.close();  // the waiting send fails instead of hanging
    EXPECT_GE(producer.join().value(), 3);
}

}  // namespace
