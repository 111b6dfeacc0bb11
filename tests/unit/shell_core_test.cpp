#include "shell/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "support/test_support.h"

namespace oi::shell {
namespace {

using namespace std::chrono_literals;

// A window system without windows: it records what the core asks of it, and work posted to the
// main thread waits until the test runs it, on the thread that made the core.
class FakeBackend final : public ShellBackend {
public:
    void post_to_main(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
        posted_changed_.notify_all();
    }
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        delays.push_back(delay);
        timers_.emplace_back(delay, std::move(work));
    }
    std::optional<std::string> page_uri(std::string_view window) override {
        const auto found = uris.find(std::string(window));
        return found == uris.end() ? std::nullopt : found->second;
    }
    void evaluate_script(std::string_view window, const std::string& script) override {
        scripts.emplace_back(window, script);
    }
    void close(std::string_view window) override { calls.push_back("close " + std::string(window)); }
    void set_size(std::string_view window, int width, int height) override {
        calls.push_back("size " + std::string(window) + " " + std::to_string(width) + "x" + std::to_string(height));
    }
    void reload(std::string_view window) override { calls.push_back("reload " + std::string(window)); }
    void unload(std::string_view window, bool force) override {
        calls.push_back((force ? "end " : "unload ") + std::string(window));
    }
    void renew(std::string_view window) override { calls.push_back("renew " + std::string(window)); }
    void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }

    // Waits until `count` pieces of work have been posted (from any thread), then runs them all.
    void run_posted(std::size_t count = 0) {
        std::deque<std::function<void()>> work;
        {
            std::unique_lock lock(mutex_);
            posted_changed_.wait(lock, [&] { return posted_.size() >= count; });
            work.swap(posted_);
        }
        for (auto& item : work) item();
    }
    std::size_t posted() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }
    // Runs the timers set so far, the shortest delay first, as their time would come.
    void fire_timers() {
        std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(timers_);
        }
        std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& item : work) item.second();
    }
    // Runs only the timers set so far with this delay.
    void fire_timers(std::chrono::milliseconds delay) {
        std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> work;
        {
            std::lock_guard lock(mutex_);
            for (auto it = timers_.begin(); it != timers_.end();) {
                if (it->first == delay) {
                    work.push_back(std::move(*it));
                    it = timers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& item : work) item.second();
    }

    std::map<std::string, std::optional<std::string>> uris{{"main", "installer://app/index.html"},
                                                           {"TRACER_WINDOW", "installer://app/trace.html"}};
    std::vector<std::pair<std::string, std::string>> scripts;
    std::vector<std::string> calls;
    std::vector<std::chrono::milliseconds> delays;

private:
    std::mutex mutex_;
    std::condition_variable posted_changed_;
    std::deque<std::function<void()>> posted_;
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

// A core whose two windows are open, as the backend reports them once made.
struct Shell {
    Shell() {
        core.window_opened(app::kMainWindow);
        core.window_opened(app::kTracerWindow);
    }
    FakeBackend backend;
    ShellCore core{backend, test::plan_from_environment(), app::CommandOptions{.quit_delay = 0ms}};
};

// The reply's text ("ok: <json>" or "error: <text>"), once the core has given it.
struct Answer {
    std::optional<std::string> text;
    BridgeReply reply() {
        return [this](Result<std::string> result) {
            ASSERT_FALSE(text) << "answered twice";
            text = result ? "ok: " + *result : "error: " + result.error().message;
        };
    }
};

const std::string kNotAvailable = "error: the installer's commands are not available to this page";
const std::string kMalformed = "error: malformed message to the installer window";

TEST(ShellCore, MessagesAreRoutedAndAnsweredOnceOnlyForTheMainWindowsOwnPage) {
    struct Case {
        std::string name;
        std::string window = "main";
        std::optional<std::string> main_uri = "installer://app/index.html";
        std::string message;
        std::string answer;
        std::vector<std::string> calls = {};
    };
    const std::vector<Case> cases = {
        {.name = "command",
         .message = R"({"kind":"invoke","command":"log","args":{"message":"hi"}})",
         .answer = "ok: null"},
        {.name = "command of a deeper page",
         .main_uri = "installer://app/docs/guide/",
         .message = R"({"kind":"invoke","command":"log","args":{"message":"hi"}})",
         .answer = "ok: null"},
        {.name = "command's rejection",
         .message = R"({"kind":"invoke","command":"log","args":{}})",
         .answer = "error: invalid args `message` for command `log`: command log missing required key message"},
        {.name = "unknown command",
         .message = R"({"kind":"invoke","command":"rm","args":{}})",
         .answer = "error: command rm not found"},
        {.name = "size",
         .message = R"({"kind":"setSize","width":600,"height":400.7})",
         .answer = "ok: null",
         .calls = {"size main 600x400"}},
        {.name = "size too small", .message = R"({"kind":"setSize","width":0,"height":400})", .answer = kMalformed},
        {.name = "size too large", .message = R"({"kind":"setSize","width":600,"height":10001})", .answer = kMalformed},
        {.name = "size as text", .message = R"({"kind":"setSize","width":"600","height":400})", .answer = kMalformed},
        {.name = "command not text", .message = R"({"kind":"invoke","command":7})", .answer = kMalformed},
        {.name = "unknown kind", .message = R"({"kind":"eval","command":"log"})", .answer = kMalformed},
        {.name = "not JSON", .message = "{kind", .answer = kMalformed},
        {.name = "not an object", .message = "[1]", .answer = kMalformed},
        {.name = "from the tracking window",
         .window = "TRACER_WINDOW",
         .message = R"({"kind":"invoke","command":"log","args":{"message":"hi"}})",
         .answer = kNotAvailable},
        {.name = "main window on a foreign page",
         .main_uri = "https://evil.example/installer://app/",
         .message = R"({"kind":"invoke","command":"log","args":{"message":"hi"}})",
         .answer = kNotAvailable},
        {.name = "main window on a look-alike origin",
         .main_uri = "installer://app.evil/index.html",
         .message = R"({"kind":"setSize","width":600,"height":400})",
         .answer = kNotAvailable},
        {.name = "main window without a page",
         .main_uri = std::nullopt,
         .message = R"({"kind":"setSize","width":600,"height":400})",
         .answer = kNotAvailable},
    };
    for (const auto& c : cases) {
        Shell shell;
        shell.backend.uris["main"] = c.main_uri;
        Answer answer;
        shell.core.on_message(c.window, c.message, answer.reply());
        // Commands that run at once are answered before on_message returns, on the main thread.
        EXPECT_EQ(answer.text, c.answer) << c.name;
        EXPECT_EQ(shell.backend.calls, c.calls) << c.name;
        EXPECT_EQ(shell.backend.posted(), 0u) << c.name;
    }
}

TEST(ShellCore, ACommandEndingOnItsOwnThreadIsAnsweredOnTheMainThread) {
    Shell shell;
    Answer answer;
    shell.core.on_message("main", R"({"kind":"invoke","command":"quit_app","args":{}})", answer.reply());
    // quit_app closes the main window, ends the process, and answers, each from its task by way
    // of the main thread.
    shell.backend.run_posted(3);
    EXPECT_EQ(answer.text, "ok: null");
    EXPECT_EQ(shell.backend.calls, (std::vector<std::string>{"close main", "exit 0"}));
    // The window is gone for every later caller.
    EXPECT_FALSE(shell.core.run_script("main", "1"));
    EXPECT_FALSE(shell.core.close_window("main"));
}

TEST(ShellCore, NavigationPolicyKeepsTheMainViewHomeAndTheTrackerOnTheWeb) {
    struct Case {
        std::string window;
        std::string uri;
        NavigationKind kind;
        bool allowed;
    };
    using enum NavigationKind;
    const std::vector<Case> cases = {
        {"main", "installer://app/index.html", navigation, true},
        {"main", "installer://app/about.html?x#y", navigation, true},
        {"main", "installer://app/index.html", new_window, false},
        {"main", "installer://app.evil/index.html", navigation, false},
        {"main", "installer://other/index.html", navigation, false},
        {"main", "https://www.quillet.example/", navigation, false},
        {"main", "file:///etc/passwd", navigation, false},
        {"main", "about:blank", navigation, false},
        {"main", "", navigation, false},
        {"TRACER_WINDOW", "https://track.example/visit?a=1", navigation, true},
        {"TRACER_WINDOW", "http://127.0.0.1:9/", navigation, true},
        {"TRACER_WINDOW", "installer://app/trace.html", navigation, true},
        {"TRACER_WINDOW", "https://track.example/", new_window, false},
        {"TRACER_WINDOW", "installer://app/index.html", navigation, false},
        {"TRACER_WINDOW", "installer://app/trace.html?bridge", navigation, false},
        {"TRACER_WINDOW", "file:///etc/passwd", navigation, false},
        {"TRACER_WINDOW", "about:blank", navigation, false},
        {"TRACER_WINDOW", "javascript:alert(1)", navigation, false},
        {"TRACER_WINDOW", "data:text/html,hi", navigation, false},
        {"TRACER_WINDOW", "ftp://files.example/", navigation, false},
    };
    Shell shell;
    for (const auto& c : cases)
        EXPECT_EQ(shell.core.on_navigation(c.window, c.uri, c.kind), c.allowed)
            << c.window << " " << c.uri << (c.kind == new_window ? " (new window)" : "");
}

TEST(ShellCore, WindowsStartOnTheirPageAndOnlyTheMainOneHasTheBridge) {
    EXPECT_EQ(start_page(app::kMainWindow), "installer://app/index.html");
    EXPECT_EQ(start_page(app::kTracerWindow), "installer://app/trace.html");
    EXPECT_TRUE(has_bridge(app::kMainWindow));
    EXPECT_FALSE(has_bridge(app::kTracerWindow));
}

TEST(ShellCore, PageFilesAreServedByPathWithTheContentPolicy) {
    struct Case {
        std::string uri;
        std::string file;  // under the fixture page folder
        std::string content_type;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::vector<Case> cases = {
        {"installer://app/", "index.html", html},
        {"installer://app", "index.html", html},
        {"installer://app/assets/app.js?v=3#top", "assets/app.js", "text/javascript; charset=utf-8"},
        {"installer://app/about#section", "about.html", html},
        {"installer://app/assets/logo.png", "assets/logo.png", "image/png"},
        {"/assets/style.css", "assets/style.css", "text/css; charset=utf-8"},
        // Unknown files and every way out of the table end at the start page.
        {"installer://app/missing.js", "index.html", html},
        {"installer://app/../../etc/passwd", "index.html", html},
        {"installer://app/%2e%2e/%2e%2e/etc/passwd", "index.html", html},
        {"installer://app/assets/..%2f..%2findex.html", "index.html", html},
        {"installer://app//etc/passwd", "index.html", html},
        {"installer://app/assets/app.js%00.png", "index.html", html},
        {"installer://app/C:%5Cwindows%5Cwin.ini", "index.html", html},
    };
    const std::filesystem::path page = OI_ASSET_PAGE_DIR;
    for (const auto& c : cases) {
        auto served = serve_page(asset_table(), c.uri);
        ASSERT_TRUE(served) << c.uri << ": " << served.error().message;
        EXPECT_EQ(served->body, test::read_file(page / c.file)) << c.uri;
        EXPECT_EQ(served->content_type, c.content_type) << c.uri;
        EXPECT_EQ(served->content_security_policy, kContentPolicy) << c.uri;
    }
    const auto nothing = serve_page({}, "installer://app/index.html");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "no page file for \"/index.html\" and no /index.html to serve instead");
}

TEST(ShellCore, ContentPolicyAllowsThePagesOwnFilesOnly) {
    // Each directive as the page's files need it; anything looser would let a crafted string run.
    const std::string policy(kContentPolicy);
    for (const char* directive : {"default-src 'self';", "script-src 'self';", "connect-src 'self';",
                                  "frame-src 'none';", "object-src 'none';", "base-uri 'none';", "form-action 'none'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    for (const char* loose : {"unsafe-eval", "*", "http:", "https:", "blob:"})
        EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
}

TEST(ShellCore, EventsReachEveryOwnPageInOneScriptPerBatch) {
    Shell shell;
    shell.backend.uris["TRACER_WINDOW"] = "https://track.example/";
    std::thread sender([&] {
        (void)shell.core.emit(app::InstallStatePayload{app::InstallState::Downloading, std::nullopt, 1.0, 9});
        (void)shell.core.emit(app::InstallStatePayload{app::InstallState::Downloading, std::nullopt, 2.0, 9});
        (void)shell.core.emit(app::InstallResult{true, "Download failed"});
    });
    sender.join();
    ASSERT_EQ(shell.backend.posted(), 1u);
    shell.backend.run_posted();
    const std::string script =
        R"(window.__oiBridge&&window.__oiBridge.deliver([["install_state_changed",{"state":"Downloading","role":null,"progress":2.0,"total_bytes":9}],["install_finished",{"error":true,"message":"Download failed"}]]))";
    EXPECT_EQ(shell.backend.scripts, (std::vector<std::pair<std::string, std::string>>{{"main", script}}));
    // A failed install leaves the quitting to the page.
    EXPECT_TRUE(shell.backend.delays.empty());

    // The tracker's blank page of the installer's files hears them too, a closed window no more.
    shell.backend.scripts.clear();
    shell.backend.uris["TRACER_WINDOW"] = "installer://app/trace.html";
    ASSERT_TRUE(shell.core.close_window("main"));
    (void)shell.core.emit(app::InstallStatePayload{app::InstallState::Installing, "a\"b", std::nullopt, 0});
    shell.backend.run_posted();
    EXPECT_EQ(
        shell.backend.scripts,
        (std::vector<std::pair<std::string, std::string>>{
            {"TRACER_WINDOW",
             R"(window.__oiBridge&&window.__oiBridge.deliver([["install_state_changed",{"state":"Installing","role":"a\"b","progress":null,"total_bytes":0}]]))"}}));
    EXPECT_EQ(shell.backend.calls, std::vector<std::string>{"close main"});
}

TEST(ShellCore, AfterASuccessfulInstallTheShellQuitsUnlessThePageDoes) {
    for (const bool page_quits : {false, true}) {
        Shell shell;
        (void)shell.core.emit(app::InstallResult{false, std::nullopt});
        shell.backend.run_posted();
        ASSERT_EQ(shell.backend.delays, std::vector<std::chrono::milliseconds>{ShellCore::kQuitBackstop});
        if (page_quits) {
            Answer answer;
            shell.core.on_message("main", R"({"kind":"invoke","command":"quit_app","args":{}})", answer.reply());
            shell.backend.run_posted(3);
        }
        shell.backend.fire_timers();
        if (!page_quits) shell.backend.run_posted(2);
        // One quit either way: the main window goes, then the process.
        EXPECT_EQ(shell.backend.calls, (std::vector<std::string>{"close main", "exit 0"})) << page_quits;
    }
}

TEST(ShellCore, EndedWebProcessesReloadRenewOrQuit) {
    Shell shell;
    shell.core.on_process_ended("main", "it crashed");
    shell.core.on_process_ended("TRACER_WINDOW", "it exceeded its memory limit");
    EXPECT_EQ(shell.backend.calls, (std::vector<std::string>{"reload main", "renew TRACER_WINDOW"}));

    // After a successful install a reload would start the install again: the installer quits.
    shell.backend.calls.clear();
    (void)shell.core.emit(app::InstallResult{false, std::nullopt});
    shell.backend.run_posted();
    shell.core.on_process_ended("main", "it crashed");
    shell.backend.run_posted(2);
    EXPECT_EQ(shell.backend.calls, (std::vector<std::string>{"close main", "exit 0"}));
    // The backstop finds the quit under way.
    shell.backend.fire_timers();
    EXPECT_EQ(shell.backend.posted(), 0u);
}

TEST(ShellCore, ATrackingVisitEndsOnceItsPageHasLoadedOrItsTimeIsUp) {
    const std::string tracker(app::kTracerWindow), blank = start_page(app::kTracerWindow);
    const std::string page = "http://127.0.0.1:9/visit";
    struct Case {
        std::string name;
        // What happens after the visit began, in order: "loaded <uri>" (the view finished loading
        // it, also after a failure), "go <uri>" (a navigation), "grace" and "bound" (the time
        // since the page loaded, since the visit began).
        std::vector<std::string> steps;
        std::vector<std::string> calls;
        bool cut;  // logged as ended by the bound
    };
    const std::vector<Case> cases = {
        {"the page loads and makes way",
         {"loaded " + page, "grace", "loaded " + blank, "bound"},
         {"unload " + tracker},
         false},
        {"the load fails",
         {"loaded http://127.0.0.1:9/gone", "grace", "loaded " + blank, "bound"},
         {"unload " + tracker},
         false},
        // A page that sends the window on before the grace is over is followed; the page it goes
        // to ends the visit when it has loaded.
        {"a script sends it on",
         {"loaded " + page, "go https://track.example/next", "grace", "loaded https://track.example/next", "grace",
          "loaded " + blank, "bound"},
         {"unload " + tracker},
         false},
        // A page that never finishes (a script that never yields during the load) or that does
        // not let the blank page in (busy after its load) has its process ended.
        {"the page never loads", {"bound"}, {"end " + tracker}, true},
        {"the page loads and then holds on",
         {"loaded " + page, "grace", "bound"},
         {"unload " + tracker, "end " + tracker},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Shell shell;
        ASSERT_TRUE(shell.core.on_navigation(tracker, page, NavigationKind::navigation));
        // A redirect is part of the same visit and gets no time of its own.
        ASSERT_TRUE(shell.core.on_navigation(tracker, page + "?redirected", NavigationKind::navigation));
        for (const auto& step : c.steps) {
            if (step == "grace")
                shell.backend.fire_timers(ShellCore::kTrackingPageGrace);
            else if (step == "bound")
                shell.backend.fire_timers(ShellCore::kTrackingVisitBound);
            else if (step.starts_with("go "))
                ASSERT_TRUE(shell.core.on_navigation(tracker, step.substr(3), NavigationKind::navigation));
            else
                shell.core.on_load_finished(tracker, step.substr(std::string("loaded ").size()));
        }
        EXPECT_EQ(std::count(shell.backend.delays.begin(), shell.backend.delays.end(), ShellCore::kTrackingVisitBound),
                  1);
        EXPECT_EQ(shell.backend.calls, c.calls);
        EXPECT_EQ(log.contains("tracking page " + page + " still busy 10 s after its visit began; ending it"), c.cut);
    }
}

TEST(ShellCore, VisitsAskedForMeanwhileGoOutOneAtATimeFromTheBlankPage) {
    Shell shell;
    const std::string tracker(app::kTracerWindow), blank = start_page(app::kTracerWindow);
    const auto visit = [&](const std::string& uri) {
        ASSERT_TRUE(shell.core.on_navigation(tracker, uri, NavigationKind::navigation));
        shell.core.on_load_finished(tracker, uri);
        shell.backend.fire_timers(ShellCore::kTrackingPageGrace);
    };
    const auto scripts = [&] {
        std::vector<std::string> run;
        for (const auto& [window, script] : shell.backend.scripts) run.push_back(window + " " + script);
        return run;
    };
    visit("https://track.example/a");
    // Three visits while the page is on its way out: none is lost, none supersedes another.
    for (const char* script : {"visit(1)", "visit(2)", "visit(3)"}) ASSERT_TRUE(shell.core.run_script(tracker, script));
    shell.backend.run_posted(3);
    EXPECT_TRUE(shell.backend.scripts.empty());
    shell.core.on_load_finished(tracker, blank);
    EXPECT_EQ(scripts(), std::vector<std::string>{tracker + " visit(1)"});
    // The first one's visit, with a bound of its own; the next waits for the blank page again.
    visit("https://track.example/1");
    EXPECT_EQ(std::count(shell.backend.delays.begin(), shell.backend.delays.end(), ShellCore::kTrackingVisitBound), 3);
    EXPECT_EQ(scripts().size(), 1u);
    shell.core.on_load_finished(tracker, blank);
    EXPECT_EQ(scripts().back(), tracker + " visit(2)");
    // A visit that never leaves the blank page (its location refused) holds the last one back
    // only until its bound.
    shell.backend.fire_timers(ShellCore::kTrackingVisitBound);
    EXPECT_EQ(scripts().back(), tracker + " visit(3)");
    EXPECT_EQ(shell.backend.calls, (std::vector<std::string>{"unload " + tracker, "unload " + tracker}));
}

TEST(ShellCore, CloseRequestsGoToTheMainPageAndQuitEndsAtOnce) {
    struct Case {
        std::string window;
        std::optional<std::string> main_uri;
        bool asks_page;
    };
    const std::vector<Case> cases = {
        {"main", "installer://app/index.html", true},
        {"main", "https://evil.example/", false},
        {"main", std::nullopt, false},
        {"TRACER_WINDOW", "installer://app/index.html", false},
    };
    for (const auto& c : cases) {
        Shell shell;
        shell.backend.uris["main"] = c.main_uri;
        shell.core.on_close_request(c.window);
        const std::vector<std::pair<std::string, std::string>> asked = {
            {"main", "window.__oiBridge&&window.__oiBridge.closeRequested()"}};
        EXPECT_EQ(shell.backend.scripts, c.asks_page ? asked : decltype(asked){}) << c.window;
        // Never closed by the request itself.
        EXPECT_TRUE(shell.backend.calls.empty()) << c.window;
    }
    Shell shell;
    shell.core.on_quit_shortcut();
    EXPECT_EQ(shell.backend.calls, std::vector<std::string>{"exit 0"});
}

TEST(ShellCore, HostCallsFromOtherThreadsReachOnlyOpenWindows) {
    Shell shell;
    EXPECT_FALSE(shell.core.run_script("nowhere", "1"));
    ASSERT_TRUE(shell.core.run_script("TRACER_WINDOW", "go()"));
    EXPECT_TRUE(shell.core.close_window("TRACER_WINDOW"));
    EXPECT_FALSE(shell.core.close_window("TRACER_WINDOW"));
    EXPECT_FALSE(shell.core.run_script("TRACER_WINDOW", "again()"));
    shell.backend.run_posted();
    // The script taken before the close still runs, then the window goes once.
    EXPECT_EQ(shell.backend.scripts, (std::vector<std::pair<std::string, std::string>>{{"TRACER_WINDOW", "go()"}}));
    EXPECT_EQ(shell.backend.calls, std::vector<std::string>{"close TRACER_WINDOW"});
}

}  // namespace
}  // namespace oi::shell
