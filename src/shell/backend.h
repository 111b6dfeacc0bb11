#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oi::shell {

// What a window system does for the shell core (shell/core.h). A backend owns the windows and
// their web views, each known to the core by its label (app::kMainWindow, app::kTracerWindow), and
// nothing else: every decision (which page may call, where a view may go, what a close request
// does, when the installer quits) is the core's.
//
// The two post functions may be called from any thread; every other function is called on the
// main thread only, and only for a label the backend has told the core about with
// ShellCore::window_opened. Nothing here waits for a page: scripts run later, replies go back later.
class ShellBackend {
public:
    virtual ~ShellBackend() = default;

    // Runs `work` on the main thread from the event loop, after the call has returned; never on
    // the calling thread, also when that is the main thread.
    virtual void post_to_main(std::function<void()> work) = 0;
    // The same, once `delay` has passed.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;

    // The address of the document the window's view shows now (or is committed to show), if any.
    virtual std::optional<std::string> page_uri(std::string_view window) = 0;

    // Hands `script` to the window's view without waiting for it or for its result.
    virtual void evaluate_script(std::string_view window, const std::string& script) = 0;

    // Destroys the window and its view at once, without asking the page.
    virtual void close(std::string_view window) = 0;

    // Holds the window's content area at exactly this size in logical pixels.
    virtual void set_size(std::string_view window, int width, int height) = 0;

    // Loads the window's current page again.
    virtual void reload(std::string_view window) = 0;

    // Takes the window's view back to its start page, ending the page it shows. With `force`, the
    // page's web process is ended first: a page stuck in a script never lets a navigation through
    // and keeps its process busy until it goes.
    virtual void unload(std::string_view window, bool force) = 0;

    // Replaces the window and its view by new ones showing its start page, as when they were
    // first made (used after its web process ended). Failing, it logs why and keeps the old one.
    virtual void renew(std::string_view window) = 0;

    // Ends the running 7z children, then the process with `status`. Returns only from a backend
    // that cannot end the process, such as a test's.
    virtual void exit(int status) = 0;
};

}  // namespace oi::shell
