#pragma once

#include <string>
#include <string_view>

#include "app/events.h"
#include "core/error.h"

namespace oi::app {

// The labels of the installer's two windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTracerWindow = "TRACER_WINDOW";

// What the back end may do to the windows. The WebKitGTK shell implements it for the GUI, a
// headless host for unattended installs, and tests record through it. Every operation may be
// called from any thread.
class Host {
public:
    virtual ~Host() = default;

    // Sends an event to every window.
    virtual Status emit(const Event& event) = 0;

    // Hands `script` to the window labelled `window` and returns without waiting for it to run;
    // fails when no window has that label.
    virtual Status run_script(std::string_view window, const std::string& script) = 0;

    // Closes the window labelled `window` at once, without asking its page. False when no window
    // has that label (it may have been closed already).
    virtual bool close_window(std::string_view window) = 0;

    // Ends the running 7z children, then the process with `status`. Returns only from a host
    // that cannot end the process, such as a test's.
    virtual void exit(int status) = 0;
};

}  // namespace oi::app
