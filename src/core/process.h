#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace oi {

struct ProcessResult {
    // Absent when the process did not exit by itself (a signal ended it).
    std::optional<int> exit_code;
    // Each line ends in a line feed, the last one too.
    std::string standard_output;
    std::string standard_error;
};

// Runs `program` (a path, or a name looked up in PATH) with `args`, no shell in between, and
// waits for it to exit with both output streams captured. Fails only when it cannot be started.
Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args);

// Bounds for a child that runs what we cannot trust to end or to stay small (a PAC script). A bound
// of 0 is no bound. The child leads a process group of its own, and a bound that is passed ends
// the group (SIGKILL) and reaps the child before the call returns, so nothing it started runs on.
struct ProcessLimits {
    std::chrono::milliseconds wall{0};  // running time
    std::size_t output_bytes = 0;       // standard output read; standard error keeps as much again
    std::uint64_t resident_bytes = 0;   // resident memory, sampled every 20 ms while it runs
    unsigned cpu_seconds = 0;           // CPU time (RLIMIT_CPU: SIGXCPU at this, SIGKILL a second on)
};

// Which bound ended the child; a CPU limit shows as the signal SIGXCPU (or SIGKILL past it).
enum class LimitHit { none, wall, output, memory };

struct LimitedProcessResult {
    // The output read up to the end; when a bound ended the child, as far as it was read (the last
    // line may be cut short).
    ProcessResult process;
    std::optional<int> signal;  // the signal that ended it
    LimitHit hit = LimitHit::none;
    std::uint64_t peak_resident_bytes = 0;  // as the system counted it at the end, 0 when unknown
};

// run_process within `limits`.
Result<LimitedProcessResult> run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                                 const ProcessLimits& limits);

// Ends (SIGKILL) every child that run_process started and that is still running; for an exit
// that must not leave a half-done extraction running on.
void kill_running_children();

// Ends the running children as kill_running_children does, flushes the C streams and ends the
// process with `status` at once: no destructor runs, so no task still under way is waited for.
[[noreturn]] void exit_process(int status);

// "Some(n)" or "None", the way exit codes appear in log lines and error texts.
std::string exit_code_text(const std::optional<int>& code);

}  // namespace oi
