#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/commands.h"
#include "app/host.h"
#include "core/error.h"
#include "shell/assets.h"
#include "shell/backend.h"
#include "shell/event_queue.h"

namespace oi::shell {

// Page files are served under this scheme and origin only; the bridge answers no other origin.
inline constexpr std::string_view kScheme = "installer";
inline constexpr std::string_view kOrigin = "installer://app/";
// The name of the page's message channel: window.webkit.messageHandlers.oi.
inline constexpr std::string_view kChannel = "oi";

inline constexpr int kMainWidth = 586;
inline constexpr int kMainHeight = 380;

// The tracking window's web process may grow to this size; past it the engine ends the process
// and the window is made anew. A tracking page is a beacon, and whatever the network sends it
// must not take the machine's memory.
inline constexpr unsigned kTrackerMemoryLimitMiB = 512;

// Pages load their own files and nothing else: no foreign scripts, frames or form targets, even
// if a page file or a string it shows were ever crafted to try.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// The page a window starts on: the installer page in the main window, a blank page of the same
// files in the tracking window.
std::string start_page(std::string_view window);

// Whether the window gets the bridge's message channel. The tracking window's pages come from the
// network: it has none, and a web process and context of its own.
bool has_bridge(std::string_view window);

// A page file as the web view receives it.
struct PageResponse {
    std::string content_type;
    std::string content_security_policy;
    std::string body;
};

// The answer to a request for `uri` on the page scheme: "installer://app/assets/app.js?v=1" is
// the table's "/assets/app.js" (query and fragment dropped; see serve_asset for the rest).
Result<PageResponse> serve_page(std::span<const Asset> table, std::string_view uri);

enum class NavigationKind { navigation, new_window };

// The answer to a message from the page: the JSON text of the result, or the rejection text.
using BridgeReply = std::function<void(Result<std::string>)>;

// Everything of the installer window that is the same on every window system: the bridge protocol,
// command routing, where each view may go, serving page files, event batching, close requests and
// the quit after a successful install. A backend (shell/backend.h) drives it: it creates the
// windows, reports what happens in them through the on_* functions and carries out what the core
// asks of it. The on_* functions are called on the main thread, the app::Host functions from any.
// Construct it on the main thread, which it takes to be the one its backend posts to.
class ShellCore final : public app::Host {
public:
    ShellCore(ShellBackend& backend, app::InstallPlan plan, app::CommandOptions options = {});
    ~ShellCore() override;
    ShellCore(const ShellCore&) = delete;
    ShellCore& operator=(const ShellCore&) = delete;

    // The backend made the window labelled `window` (or made it anew under the same label).
    void window_opened(std::string_view window);

    // A message the window's page posted on the bridge channel, as JSON text. `reply` is called
    // exactly once, on the main thread, also for a message that is refused.
    void on_message(std::string_view window, std::string_view message_json, BridgeReply reply);

    // Whether the window's view may go to `uri`; a refusal is logged. Responses (downloads,
    // content types) are no business of this rule.
    bool on_navigation(std::string_view window, std::string_view uri, NavigationKind kind);

    // A load of the window's view failed; the tracking window reports here the redirects to other
    // schemes that the engine stops before any navigation decision.
    void on_load_failed(std::string_view window, std::string_view uri, std::string_view error);

    // The window's view finished loading `uri` (also after a failed load).
    void on_load_finished(std::string_view window, std::string_view uri);

    // The user asked to close the window (its close button, the window manager, Ctrl+W). The page
    // decides; the backend must keep the window open.
    void on_close_request(std::string_view window);

    // The standard menu's Quit: ends the installer at once without asking the page.
    void on_quit_shortcut();

    // The window's web process ended for `reason` (a text such as "it crashed").
    void on_process_ended(std::string_view window, std::string_view reason);

    // app::Host: callable from any thread.
    Status emit(const app::Event& event) override;
    Status run_script(std::string_view window, const std::string& script) override;
    bool close_window(std::string_view window) override;
    void exit(int status) override;

    // After a successful install the page asks to quit 300 ms later. A page that cannot any more
    // (its web process gone, hung or blank) must not keep the installer running with nothing to
    // show: the shell quits for it once this much time has passed without the request.
    static constexpr std::chrono::milliseconds kQuitBackstop{5000};
    // With a screen reader running the page leaves its success on screen for 6 s, to be heard
    // (page/src/App.vue); the backstop waits that much longer.
    static constexpr std::chrono::milliseconds kReaderHold{6000};

    // A tracking visit is over once its page has loaded: the page goes, and the tracking window
    // shows its blank page again, so that nothing a tracking page runs afterwards (timers, a
    // script that never ends) keeps a web process busy for the installer's whole life. A visit
    // whose page has not loaded, or not made way for the blank page, this long after the visit
    // began is cut off by ending its web process.
    static constexpr std::chrono::milliseconds kTrackingVisitBound{10000};
    // How long a loaded tracking page stays: its load handlers' requests go out, and a page that
    // sends the window on to another page (a script's redirect) is followed, that page's load
    // then ending the visit.
    static constexpr std::chrono::milliseconds kTrackingPageGrace{1000};

private:
    bool shows_own_page(std::string_view window);
    void deliver_events();
    void quit_for_page();
    void end_tracking_visit(bool force);
    void release_waiting_visit();

    ShellBackend& backend_;
    const std::thread::id main_thread_;
    EventQueue events_;

    // Main thread only.
    std::set<std::string, std::less<>> open_;
    bool install_succeeded_ = false;
    bool quit_requested_ = false;
    // The tracking window's visit: it starts with the first navigation to a web page after a
    // visit was asked for and ends when the blank page has loaded again; `visit_` numbers the
    // visits for their bounds. Visits asked for while a page is on its way out wait, and go out
    // one at a time, each from the blank page (at most kWaitingVisits; the oldest give way).
    static constexpr std::size_t kWaitingVisits = 16;
    bool visiting_ = false;
    bool leaving_ = false;
    bool visit_asked_ = false;
    unsigned visit_ = 0;
    unsigned navigations_ = 0;
    unsigned released_ = 0;
    std::deque<std::string> waiting_visits_;

    // The labels of the windows that exist, for the other threads: a window counts as gone from
    // the moment close_window takes it.
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;

    // Last: its destructor waits for the commands still running, which may call back into this.
    std::unique_ptr<app::CommandTable> commands_;
};

}  // namespace oi::shell
