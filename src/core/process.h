#pragma once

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

// Ends (SIGKILL) every child that run_process started and that is still running; for an exit
// that must not leave a half-done extraction running on.
void kill_running_children();

// Ends the running children as kill_running_children does, flushes the C streams and ends the
// process with `status` at once: no destructor runs, so no task still under way is waited for.
[[noreturn]] void exit_process(int status);

// "Some(n)" or "None", the way exit codes appear in log lines and error texts.
std::string exit_code_text(const std::optional<int>& code);

}  // namespace oi
