#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/host.h"
#include "app/plan.h"

namespace oi::app {

// The host of an unattended install: events go to standard error, on a terminal as one progress
// line that rewrites itself, otherwise one line per event ("<event> <payload JSON>"). It has no
// windows: scripts find none to run in and closing one finds nothing to close.
class HeadlessHost : public Host {
public:
    explicit HeadlessHost(bool terminal);
    Status emit(const Event& event) override;
    Status run_script(std::string_view window, const std::string& script) override;
    bool close_window(std::string_view window) override;
    void exit(int status) override;

    // The install_finished event once it has been emitted.
    std::optional<InstallResult> finished() const;

private:
    void draw_progress(const InstallStatePayload& payload);

    bool terminal_;
    mutable std::mutex mutex_;
    std::optional<InstallResult> finished_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The compiled-in profile as the arguments of the install command.
std::string profile_install_args();

// Runs the install command of the compiled-in product without a window. Returns the process's
// exit status: 0 after a successful install, 1 after a failed one, 2 when it cannot start.
int run_headless(const std::vector<std::string>& args, InstallPlan plan);

}  // namespace oi::app
