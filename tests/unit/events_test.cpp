/*
 * Tests the limiter that thins out progress events before they reach the host, and the names and
 * JSON texts that events have there. The limiter reads time through a function, so the tests
 * advance a fake clock by hand and need no sleeping. A recording host stores each emitted event as
 * text along with the clock's reading, which lets the tests compare both what was sent and when.
 * Held progress goes out through a later update, a flush or the limiter's destruction.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "app/host.h"

namespace oi::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
    Clock::time_point now{};
    // The returned function points at this object, so the clock must stay in place and outlive the
    // limiter. Moving `now` is then seen at the next reading.
    ProgressLimiter::Clock function() {
        return [this] { return now; };
    }
};

// Records each event as its JSON edge would show it, with the clock's reading at emission.
class RecordingHost final : public Host {
public:
    // Holds a reference, not a copy, so that emit sees the time the test has moved the clock to.
    explicit RecordingHost(const FakeClock& clock) : clock_(clock) {}
    Status emit(const Event& event) override {
        lines.push_back(std::string(event_name(event)) + " " + payload_json(event));
        times.push_back(clock_.now);
        return {};
    }
    Status run_script(std::string_view, const std::string&) override { return {}; }
    bool close_window(std::string_view) override { return false; }
    void exit(int) override {}

    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;

private:
    const FakeClock& clock_;
};

InstallStatePayload downloading(double percent) { return {InstallState::Downloading, std::nullopt, percent, 1000}; }
InstallStatePayload installing(std::string role, std::optional<double> percent) {
    return {InstallState::Installing, std::move(role), percent, 10};
}

// Expected events are compared as text. That also makes the NaN case work, since a NaN payload
// would not compare equal to itself.
std::string line(const InstallStatePayload& payload) { return "install_state_changed " + to_json(payload); }

TEST(ProgressLimiter, HoldsBackOnlyProgressThatAPageWouldNotSee) {
    struct Step {
        std::chrono::milliseconds after;  // since the previous step
        InstallStatePayload payload;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // Kept apart from the flushed events so that the test can tell an event that was held from
        // one that went out at once.
        std::vector<InstallStatePayload> emitted;  // before the final flush
        std::vector<InstallStatePayload> flushed = {};
    };
    const InstallStatePayload parsing{InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt};
    // In the first case the updates come at 0, 10, 49, 50, 60, 105 and 110 ms. The 0 goes out; 5
    // and 7 are held and superseded by 9, which goes out at 50. The 10 is superseded by 11 at 105,
    // which is 55 ms after the last send, and 12 waits for the flush. In the role case, core's 45
    // is held until web's first event arrives, then goes out ahead of it.
    const std::vector<Case> cases = {
        {"one per interval, the newest when it is over",
         {{0ms, downloading(0)},
          {10ms, downloading(5)},
          {39ms, downloading(7)},
          {1ms, downloading(9)},
          {10ms, downloading(10)},
          {45ms, downloading(11)},
          {5ms, downloading(12)}},
         {downloading(0), downloading(9), downloading(11)},
         {downloading(12)}},
        {"a step's end is never held",
         {{0ms, downloading(0)}, {1ms, downloading(99.5)}, {1ms, downloading(100)}, {1ms, downloading(100)}},
         {downloading(0), downloading(100), downloading(100)}},
        {"the last progress goes before the next phase",
         {{0ms, parsing}, {1ms, downloading(0)}, {1ms, downloading(40)}, {1ms, installing("core", 0)}},
         {parsing, downloading(0), downloading(40), installing("core", 0)}},
        {"and before the next role",
         {{0ms, installing("core", 0)},
          {1ms, installing("core", 45)},
          {1ms, installing("web", 45)},
          {1ms, installing("web", 60)},
          {1ms, installing("installer", std::nullopt)}},
         {installing("core", 0), installing("core", 45), installing("web", 45), installing("web", 60),
          installing("installer", std::nullopt)}},
        {"events without progress are never held",
         {{0ms, installing("installer", std::nullopt)},
          {1ms, installing("installer", std::nullopt)},
          {1ms, installing("installer", std::numeric_limits<double>::quiet_NaN())}},
         {installing("installer", std::nullopt), installing("installer", std::nullopt),
          installing("installer", std::numeric_limits<double>::quiet_NaN())}},
        {"what is still held comes with the flush, once",
         {{0ms, downloading(0)}, {1ms, downloading(30)}, {1ms, downloading(31)}},
         {downloading(0)},
         {downloading(31)}},
        {"a value that went out is not sent again",
         {{0ms, downloading(0)}, {60ms, downloading(30)}},
         {downloading(0), downloading(30)}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        RecordingHost host(clock);
        ProgressLimiter limiter(host, clock.function());
        for (const auto& step : c.steps) {
            // The clock moves before the update, so `after` is the pause that leads up to the
            // step.
            clock.now += step.after;
            limiter.update(step.payload);
        }
        std::vector<std::string> expected;
        for (const auto& payload : c.emitted) expected.push_back(line(payload));
        EXPECT_EQ(host.lines, expected) << c.name;
        // The second flush must add nothing: a held event leaves the limiter when it is sent.
        limiter.flush();
        limiter.flush();
        for (const auto& payload : c.flushed) expected.push_back(line(payload));
        EXPECT_EQ(host.lines, expected) << c.name;
    }
}

TEST(ProgressLimiter, ALongDownloadSendsAtMostOneEventPerIntervalAndEndsOnItsLastCount) {
    FakeClock clock;
    RecordingHost host(clock);
    {
        // The inner scope destroys the limiter while the host and the clock still exist, as its
        // destructor emits through the host.
        ProgressLimiter limiter(host, clock.function());
        // A piece every 3 ms for three seconds, stopping short of the end (a failed download).
        for (int piece = 0; piece < 1000; ++piece) {
            // The percentages run from 0 to 99.9, so no update ends the step, and the last one can
            // only come out when the limiter ends.
            limiter.update(downloading(piece / 10.0));
            clock.now += 3ms;
        }
        EXPECT_EQ(host.lines.front(), line(downloading(0)));
        // Checked while the limiter is alive, because its closing send does not keep the interval:
        // the last regular send is at 2958 ms and the closing one at 3000 ms, only 42 ms later.
        for (std::size_t i = 1; i < host.times.size(); ++i)
            EXPECT_GE(host.times[i] - host.times[i - 1], ProgressLimiter::kInterval) << i;
        // Updates fall on multiples of 3 ms, so the first one at or past 50 ms comes after 51 ms.
        // Sends at 0, 51, up to 2958 ms make 59 events, between the bounds of 58 and 61.
        EXPECT_GE(host.lines.size(), 3000u / 51u);
        EXPECT_LE(host.lines.size(), 3000u / 50u + 1u);
    }
    // The limiter's end sends what it held.
    EXPECT_EQ(host.lines.back(), line(downloading(99.9)));
}

TEST(Events, EachKindHasItsNameAndItsPayloadAtTheJsonEdge) {
    struct Case {
        Event event;
        std::string name;
        std::string json;
    };
    // Absent values appear as null instead of being left out, and a whole percentage keeps its
    // decimal, as in 90.0. In the raw strings \n is a backslash and an n, so the line break must
    // arrive escaped, while "</script>" passes through unchanged.
    const std::vector<Case> cases = {
        {InstallStatePayload{InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt}, "install_state_changed",
         R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
        {InstallStatePayload{InstallState::Downloading, std::nullopt, 12.25, 4096}, "install_state_changed",
         R"({"state":"Downloading","role":null,"progress":12.25,"total_bytes":4096})"},
        {InstallStatePayload{InstallState::Installing, "node_modules", 90.0, 10}, "install_state_changed",
         R"({"state":"Installing","role":"node_modules","progress":90.0,"total_bytes":10})"},
        {InstallResult{false, std::nullopt}, "install_finished", R"({"error":false,"message":null})"},
        {InstallResult{true, "line\nbreak \"quoted\" </script>"}, "install_finished",
         R"({"error":true,"message":"line\nbreak \"quoted\" </script>"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_name(c.event), c.name);
        EXPECT_EQ(payload_json(c.event), c.json);
    }
}

}  // namespace
}  // namespace oi::app
