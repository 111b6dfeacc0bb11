/*
 * Kills the process at a chosen step. The settings are read from the environment once, at the
 * first crash_point, and kept from then on. Later calls count themselves against that plan, append
 * their name to the trace file if one is set, and send SIGKILL when the count or the named
 * occurrence matches.
 */
#include "core/fault.h"

#if OI_FAULT_INJECTION

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/files.h"

namespace oi::fault {

namespace {

struct Plan {
    std::uint64_t at_count = 0;  // 0: not by count
    std::string at_name;
    std::uint64_t name_occurrence = 1;
    std::string trace;
};

const Plan& plan() {
    static const Plan instance = [] {
        Plan p;
        if (const char* trace = std::getenv("OI_CRASH_TRACE")) p.trace = trace;
        const char* at = std::getenv("OI_CRASH_AT");
        if (at == nullptr || *at == '\0') return p;
        const std::string_view text(at);
        std::uint64_t number = 0;
        // Only text that is a number from end to end is a count: "7" is the seventh call, while
        // "7x" falls through and becomes a name.
        if (auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            error == std::errc() && end == text.data() + text.size()) {
            p.at_count = number;
            return p;
        }
        const auto hash = text.find('#');
        p.at_name = std::string(text.substr(0, hash));
        if (hash != std::string_view::npos) {
            const std::string_view occurrence = text.substr(hash + 1);
            // A failed parse leaves the occurrence at 1, so "a#" means the same as "a".
            std::from_chars(occurrence.data(), occurrence.data() + occurrence.size(), p.name_occurrence);
        }
        return p;
    }();
    return instance;
}

}  // namespace

void crash_point(std::string_view step) {
    const Plan& p = plan();
    if (p.trace.empty() && p.at_count == 0 && p.at_name.empty()) return;
    static std::mutex mutex;
    static std::uint64_t reached = 0;
    static std::uint64_t named = 0;
    // Counting, tracing and the kill share one lock, so the trace lists the steps in the order
    // they were counted.
    std::lock_guard lock(mutex);
    ++reached;
    if (!p.trace.empty()) {
        const int fd = ::open(p.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)write_all(fd, std::string(step) + "\n");
            ::close(fd);
        }
    }
    // The trace is already written here, so its last line names the step the process died at.
    bool die = p.at_count != 0 && reached == p.at_count;
    if (!p.at_name.empty() && step == p.at_name) die = die || ++named == p.name_occurrence;
    if (die) ::kill(::getpid(), SIGKILL);
}

}  // namespace oi::fault

#endif
