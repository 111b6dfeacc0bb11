#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/task.h"
#include "net/http_client.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;

// Holds the requests until as many are in flight as the cap allows, then gives one more request a
// moment to arrive (which only a missing cap lets through) before it answers them all.
struct Gate {
    explicit Gate(int cap_in_force) : cap(cap_in_force) {}
    FixtureResponse answer() {
        std::unique_lock lock(mutex);
        ++running;
        most = std::max(most, running);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released || running >= cap; });
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return released || running > cap; });
        released = true;
        changed.notify_all();
        --running;
        return FixtureResponse{.body = "ok"};
    }
    std::mutex mutex;
    std::condition_variable changed;
    const int cap;
    int running = 0, most = 0;
    bool released = false;
};

TEST(ConnectionCap, RequestsOfAllClientsTakeTurnsWithinTheProcess) {
    oi::test::ScopedEnv no_http_proxy("HTTP_PROXY", nullptr), no_lower_proxy("http_proxy", nullptr);
    constexpr int kClients = static_cast<int>(oi::net::kMaxConnections) + 8;
    FixtureServer server;
    // Shared with the server's connection threads, which may outlive this scope by a moment.
    auto gate = std::make_shared<Gate>(static_cast<int>(oi::net::kMaxConnections));
    server.route("/held", [gate](const FixtureRequest&) { return gate->answer(); });
    // A client each, as every component acquisition has: only the process-wide turns hold them.
    std::vector<oi::Task<bool>> callers;
    for (int i = 0; i < kClients; ++i)
        callers.push_back(oi::Task<bool>::spawn([url = server.url("/held")] {
            auto client = oi::net::create_http_client(oi::test::proxies_from_environment());
            return client && client->get(url).has_value();
        }));
    int answered = 0;
    for (auto& caller : callers) answered += caller.join().value_or(false) ? 1 : 0;
    EXPECT_EQ(answered, kClients);
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->most, oi::net::kMaxConnections);
}

}  // namespace
