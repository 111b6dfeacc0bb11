#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace {

using namespace std::chrono_literals;

// Whether a process is still there to run (a zombie waiting for its reaper does not count).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return stat >> id >> comm >> state && state != "Z";
}

// Each bound ends a child that passes it, and only that one; a child within its bounds runs as
// run_process would run it. What the child started ends with it.
TEST(LimitedProcess, EachBoundEndsAChildThatPassesIt) {
    struct Case {
        std::string name;
        std::vector<std::string> command;
        oi::ProcessLimits limits;
        oi::LimitHit hit;
        std::optional<int> signal;
        std::optional<int> exit_code;
    };
    const oi::ProcessLimits all{.wall = 20s, .output_bytes = 4096, .resident_bytes = 256u << 20, .cpu_seconds = 10};
    auto with = [&](auto change) {
        oi::ProcessLimits limits = all;
        change(limits);
        return limits;
    };
    const std::vector<Case> cases = {
        {"within its bounds", {"sh", "-c", "echo hi"}, all, oi::LimitHit::none, std::nullopt, 0},
        // The grandchild holds the output pipes: a child ended alone would leave the read waiting.
        {"running time",
         {"sh", "-c", "sleep 30 & echo $!; wait"},
         with([](auto& l) { l.wall = 500ms; }),
         oi::LimitHit::wall,
         SIGKILL,
         std::nullopt},
        {"output", {"yes"}, all, oi::LimitHit::output, SIGKILL, std::nullopt},
        // tail keeps a line that never ends, and /dev/zero has no line feed.
        {"memory",
         {"tail", "/dev/zero"},
         with([](auto& l) { l.resident_bytes = 64u << 20; }),
         oi::LimitHit::memory,
         SIGKILL,
         std::nullopt},
        {"CPU time",
         {"sh", "-c", "while :; do :; done"},
         with([](auto& l) { l.cpu_seconds = 1; }),
         oi::LimitHit::none,
         SIGXCPU,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto run = oi::run_limited_process(c.command[0], {c.command.begin() + 1, c.command.end()}, c.limits);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        EXPECT_EQ(run->hit, c.hit);
        EXPECT_EQ(run->signal, c.signal);
        EXPECT_EQ(run->process.exit_code, c.exit_code);
        EXPECT_LE(run->process.standard_output.size(), c.limits.output_bytes);
        if (c.hit == oi::LimitHit::output) {
            EXPECT_EQ(run->process.standard_output.size(), c.limits.output_bytes);
        }
        if (c.hit == oi::LimitHit::memory) {
            EXPECT_GT(run->peak_resident_bytes, c.limits.resident_bytes);
        }
        if (c.hit == oi::LimitHit::wall) {
            const pid_t grandchild = std::stoi(run->process.standard_output);
            for (int i = 0; i < 100 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(running(grandchild));
        }
    }
}

}  // namespace
