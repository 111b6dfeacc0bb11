/*
 * Drives the installer's command table from dispatch to the last event and checks what comes out:
 * the answer, the host's recorded events and window calls, the log, and the files on disk. Each
 * test sets its environment variables first, then makes the plan from them and hands it to a table
 * together with a recording host. The install tests take their feed and archives from a local
 * server inside `Product`, and some add a report service or a proxy beside it. An install's
 * outcome is read from its final `install_finished` event, because the command itself answers null
 * whether the run succeeded or failed. Installs share the process-wide flag `RUNNING_INSTALL`, so
 * a test lets its run end before it starts another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "app/commands.h"
#include "app/events.h"
#include "app/install_run.h"
#include "support/fixture_server.h"
#include "support/test_product.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using oi::test::FixtureProxy;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::read_file;
using oi::test::RecordingHost;
using oi::test::ScopedEnv;
using oi::test::TempDir;
using oi::test::write_file;
using ::testing::HasSubstr;

// Calls a command and waits for its answer.
oi::Result<json> call(oi::app::CommandTable& table, std::string_view name, const json& args) {
    // The callback holds this local promise by reference, and the blocking `get` keeps it alive
    // until the answer is set. This works whether the command answers inside `dispatch` or from
    // another thread. The callback has to be called exactly once: a second `set_value` throws, and
    // a missing one blocks the test forever.
    std::promise<oi::Result<json>> answer;
    table.dispatch(name, args, [&](oi::Result<json> result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
}

TEST(Commands, DispatchAndArgumentChecks) {
    RecordingHost host;
    oi::app::CommandTable table(host, oi::test::plan_from_environment());
    struct Case {
        std::string name;
        json args;
        std::string rejection;  // empty: answered
    };
    // Names match exactly, so a capital letter or a hyphen in place of an underscore is not found.
    // A wrong type for `name` is reported even though other keys are missing as well. An empty
    // message is still a message, and an unknown key such as `extra` is ignored.
    const std::vector<Case> cases = {
        {"Install", json::object(), "command Install not found"},
        {"quit-app", json::object(), "command quit-app not found"},
        {"log", json::object(), "invalid args `message` for command `log`: command log missing required key message"},
        {"log", {{"message", 5}}, "invalid args `message` for command `log`: invalid type: number, expected a string"},
        {"install", {{"name", 1}}, "invalid args `name` for command `install`: invalid type: number"},
        {"install", {{"name", "n"}, {"feedUrl", "f"}}, "command install missing required key appId"},
        {"log", {{"message", ""}}, ""},
        {"log", {{"message", "frontend init"}, {"extra", 1}}, ""},
    };
    oi::test::LogCapture logs;
    for (const auto& c : cases) {
        auto answer = call(table, c.name, c.args);
        if (c.rejection.empty()) {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_TRUE(answer->is_null());
        } else {
            // This stops the test instead of going on, because the next lines read the error,
            // which is there only when the command was rejected.
            ASSERT_FALSE(answer) << c.name;
            EXPECT_THAT(answer.error().message, HasSubstr(c.rejection));
            EXPECT_EQ(answer.error().kind, oi::ErrorKind::command);
        }
    }
    // Only the two answered `log` calls leave a line, the empty message included; the rejected
    // calls log nothing under this name.
    EXPECT_EQ(logs.messages("online_installer"), (std::vector<std::string>{"", "frontend init"}));
    EXPECT_TRUE(host.events().empty());
}

TEST(Commands, InitAnswersTheTraceOverrideAsAJsonString) {
    RecordingHost host;
    struct Case {
        const char* trace;
        std::string text;
    };
    // Three cases: an unset variable gives an empty URL, a quote inside the URL comes back
    // escaped, and the single byte 0xff, which is not valid UTF-8, is answered as an empty URL
    // instead of breaking the JSON.
    for (const auto& c : {Case{nullptr, R"({"env":{"traceURL":""}})"},
                          Case{"https://t.example/a\"b?x=1", R"({"env":{"traceURL":"https://t.example/a\"b?x=1"}})"},
                          Case{"\xff", R"({"env":{"traceURL":""}})"}}) {
        ScopedEnv env("TRACE_URL", c.trace);
        // The variable is read once, when the plan is made at start.
        oi::app::CommandTable table(host, oi::test::plan_from_environment());
        oi::test::LogCapture logs;
        auto answer = call(table, "init", json::object());
        ASSERT_TRUE(answer);
        // The answer is a JSON string whose text is itself JSON, not an object, so the checks
        // below take the text out and parse it a second time.
        ASSERT_TRUE(answer->is_string());
        EXPECT_EQ(answer->get<std::string>(), c.text);
        EXPECT_EQ(json::parse(answer->get<std::string>())["env"]["traceURL"],
                  c.trace && *c.trace != '\xff' ? c.trace : "");
        // Only the start of the first line is compared; `rfind` with position 0 looks nowhere
        // else, so whatever follows the comma may vary.
        EXPECT_EQ(logs.messages("online_installer").at(0).rfind("start init installer app, ", 0), 0u);
    }
}

TEST(Commands, TrackingNavigatesTheTracerWindowWithTheUrlAsOneLiteral) {
    RecordingHost host;
    oi::app::CommandTable table(host, oi::test::plan_from_environment());
    oi::test::LogCapture logs;
    // The second URL gathers characters that could end or break a script literal: a single quote,
    // a backslash, a line break, a double quote, a closing script tag and the separator U+2028.
    const std::vector<std::string> urls = {"https://t.example/s?state=start&nocache=1",
                                           "https://t.example/it's\\x\n\"</script>\u2028"};
    for (const auto& url : urls) {
        auto answer = call(table, "post_state_to_tracer", {{"url", url}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->is_null());
    }
    const auto calls = host.window_calls();
    ASSERT_EQ(calls.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::string prefix = "script TRACER_WINDOW window.location.replace(";
        // Has to hold before the cut below, which counts on the prefix being there and on the call
        // ending in two closing characters.
        ASSERT_EQ(calls[i].rfind(prefix, 0), 0u) << calls[i];
        ASSERT_TRUE(calls[i].ends_with(");"));
        // Cuts out what stands between the prefix and the final `);`. For the URL `u` the call is
        // 45 prefix characters, the 3 characters of the quoted literal and 2 closing ones, 50 in
        // all, so `substr(45, 3)` returns the literal with its quotes.
        const std::string literal = calls[i].substr(prefix.size(), calls[i].size() - prefix.size() - 2);
        // One string literal that reads back as exactly the URL; a raw line break would end it.
        EXPECT_EQ(json::parse(literal), urls[i]);
        EXPECT_EQ(literal.find('\n'), std::string::npos);
    }
    EXPECT_TRUE(logs.contains("[INFO][online_installer] postStateToTracker " + urls[0] + "\n"));
    // In the log the URL stays on its line: its line breaks and separators are escaped.
    EXPECT_TRUE(logs.contains(
        "[INFO][online_installer] postStateToTracker https://t.example/it's\\\\x\\n\"</script>\\u{2028}\n"));
}

TEST(Commands, QuitAppClosesTheMainWindowThenExitsOnce) {
    RecordingHost host;
    // With no delay before quitting, the test does not have to sit through the usual pause.
    oi::app::CommandTable table(host, oi::test::plan_from_environment(), {.quit_delay = std::chrono::milliseconds(0)});
    oi::test::LogCapture logs;
    EXPECT_TRUE(call(table, "quit_app", json::object()));
    // The main window is gone: a second call changes nothing.
    EXPECT_TRUE(call(table, "quit_app", json::object()));
    // The order counts as well as the number: the window closes before the exit, and the second
    // call adds neither a close nor an exit.
    EXPECT_EQ(host.window_calls(), (std::vector<std::string>{"close main", "exit 0"}));
    // Both calls are still logged, so the log alone does not show that the second had no effect.
    EXPECT_EQ(logs.messages("online_installer"), (std::vector<std::string>{"quit app", "quit app"}));
}

TEST(Commands, ExtraInfoIsStoredByteForByteInAnExistingDataFolder) {
    TempDir home;
    // Points the home folder at the temporary one, so the data folder the command looks for lies
    // inside the test's own tree.
    ScopedEnv home_env("HOME", home.path().c_str());
    const fs::path data_root = home / "Library" / "Application Support" / "Demo";
    const fs::path file = data_root / "app-extra-info.json";
    RecordingHost host;
    oi::app::CommandTable table(host, oi::test::plan_from_environment());
    struct Case {
        std::string name;
        std::string info;
        bool data_root_exists;
        std::optional<std::string> before;
        std::optional<std::string> after;  // none: no file
    };
    // In order: a new file; a shorter text over a longer one, which must leave no tail of the old;
    // an empty text, which leaves an older file alone; an empty text with no file, which creates
    // none; and a missing data folder, where nothing is written.
    const std::vector<Case> cases = {
        {"Demo", R"({"a":1})", true, std::nullopt, R"({"a":1})"},
        {"Demo", "short", true, "a much longer older content", "short"},
        {"Demo", "", true, "older", "older"},
        {"Demo", "", true, std::nullopt, std::nullopt},
        {"Demo", "{}", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty tree; otherwise the file of the case before would pass
        // for this one's older content.
        fs::remove_all(home / "Library");
        if (c.data_root_exists) fs::create_directories(data_root);
        if (c.before) write_file(file, *c.before);
        oi::test::LogCapture logs;
        auto answer = call(table, "write_extra_app_info", {{"name", c.name}, {"info", c.info}});
        ASSERT_TRUE(answer) << c.info;
        EXPECT_TRUE(answer->is_null());
        EXPECT_EQ(fs::exists(file), c.after.has_value()) << c.info;
        // The check above does not stop the test, so existence is asked again before the file is
        // read.
        if (c.after && fs::exists(file)) {
            EXPECT_EQ(read_file(file), *c.after);
        }
        EXPECT_EQ(fs::exists(data_root), c.data_root_exists) << "the folder is never created";
        // A write that fails is answered as before (the install has succeeded) but logged for
        // the bug report.
        std::vector<std::string> logged;
        // Builds the expected log by the same rule for every case. An empty text logs nothing, a
        // written one logs one line, and `{}` without a data folder logs two: the command and then
        // its failure.
        if (!c.info.empty()) logged.push_back("write_extra_app_info " + c.info);
        if (!c.info.empty() && !c.data_root_exists)
            logged.push_back("write_extra_app_info failed: No such file or directory (os error 2)");
        EXPECT_EQ(logs.messages("online_installer"), logged);
        if (c.data_root_exists) {
            // Counts the entries of the data folder: 1 when the file should be there, otherwise 0.
            // A temporary file left beside it would make 2. The guard is needed because iterating
            // over a missing folder throws.
            EXPECT_EQ(std::distance(fs::directory_iterator(data_root), fs::directory_iterator()), c.after ? 1 : 0)
                << "no temporary file is left";
        }
    }
}

using oi::test::refused_base;

// A product feed with one support component and the bundle, built from real archives.
struct Product {
    // Declared first because the members below are built from its path, and members are
    // initialised in order of declaration. Being destroyed last, the folder also outlasts the
    // server and the environment overrides.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    // Cleared so that a value from the environment the tests were started in cannot reach the
    // plan.
    ScopedEnv feed_env{"FEED_URL", nullptr};
    // No alternate feed and no report service: both answer from a port that refuses connections.
    ScopedEnv config_env{"INSTALLER_CONFIG_URL", refused_base().c_str()};
    ScopedEnv report_env{"INSTALLER_REPORT_URL", refused_base().c_str()};
    ScopedEnv path_env;
    FixtureServer server;
    std::string core_md5;

    static std::string fake_bin(const TempDir& home) {
        oi::test::write_stand_ins(home / "bin", oi::test::StandIns::recording);
        return (home / "bin").string() + ":" + std::getenv("PATH");
    }
    // Another product than the one the installer is built with: the command table takes whichever
    // it is given.
    static const oi::test::ProductProfile& profile() {
        static const oi::test::ProductProfile demo{"Demo", "com.demo", "video", "demo", "quillet"};
        return demo;
    }

    // `folder`: where the feed and its files are served, as the server sees the path.
    explicit Product(bool core_verifies = true, std::string folder = "/feed")
        : path_env("PATH", fake_bin(home).c_str()), folder_(std::move(folder)) {
        // The two trees are packed with `core` and `Demo.app` as the top entries of their
        // archives, which is why an install yields `core/lib.txt` and `Demo.app/Contents/info`.
        fs::create_directories(home / "src" / "core");
        fs::create_directories(home / "src" / "Demo.app" / "Contents");
        write_file(home / "src" / "core" / "lib.txt", "lib");
        write_file(home / "src" / "Demo.app" / "Contents" / "info", "app");
        const std::string core = read_file(oi::test::pack(home / "core.7z", home / "src", {"core"}, {}));
        const std::string app = read_file(oi::test::pack(home / "app.zip", home / "src", {"Demo.app"}, {}));
        oi::test::write_file(home / "digest-input", core);
        server.serve_file(folder_ + "/core.7z", core);
        server.serve_file(folder_ + "/app.zip", app);
        // With `core_verifies` false the feed states a digest that was not computed from the
        // archive. The component is served as usual but fails its check, and the run ends with
        // "Download failed".
        core_md5 = core_verifies ? oi::test::md5_hex(core) : "00000000000000000000000000000000";
        // The file locations are relative, so they are found beside the feed in whichever folder
        // it is served from. The component's size is stated as 10 instead of being measured, and
        // this same 10 turns up later in the install event and in the stored component list.
        const std::string feed =
            oi::test::Feed{
                .version = "2.0.0",
                .bundle = {.url = "app.zip", .size = app.size()},
                .components = {{.role = "core", .version = "2", .url = "core.7z", .digest = core_md5, .size = 10}}}
                .yaml();
        // The handler takes its own copy of the text, since requests arrive after this constructor
        // has returned.
        server.route(folder_ + "/latest-mac.yml",
                     [feed](const FixtureRequest&) { return FixtureResponse{.body = feed}; });
    }
    json args() const { return profile().install_args(server.url(folder_ + "/latest-mac.yml")); }
    fs::path data_root() const { return profile().data_root(home.path()); }
    // The installer's log where the report looks for it.
    void write_log() const {
        // Called before the run by the tests that expect an upload, so the log is already in place
        // when the report is put together.
        const fs::path log = home / "Library" / "Logs" / "com.demo.installer" / "Demo Installer.log";
        fs::create_directories(log.parent_path());
        write_file(log, "log line\n");
    }

    std::string folder_;
};

// Every proxy variable cleared, then the ones given set, for as long as it lives.
struct ProxyVariablesSet {
    explicit ProxyVariablesSet(const std::vector<std::pair<std::string, std::string>>& set) {
        // Both spellings of each name are cleared first, so a proxy set on the machine cannot mix
        // with the ones a test asks for.
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"})
            cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        for (const auto& [name, value] : set) cleared.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// The report service: its configuration answer (after `delay`) names its own upload location.
struct ReportService {
    explicit ReportService(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        // The handler keeps a pointer to this object and asks for the server's address only when a
        // request comes in, so the object has to stay where it was built while the server runs.
        server.route("/bugreport/BugReport.php", [this, delay](const FixtureRequest&) {
            return FixtureResponse{.body = R"({"version":2,"server_url":")" + server.url("/upload") + R"("})",
                                   .stall = delay};
        });
        server.route("/upload", [](const FixtureRequest&) { return FixtureResponse{.body = "ok"}; });
    }
    FixtureServer server;
    // Needs the server above it to exist already. `Product` points the same variable at a refused
    // port, so a test builds this after its `Product` and before it makes the plan; the other way
    // round, the refusing address would win.
    ScopedEnv env{"INSTALLER_REPORT_URL", server.url("").c_str()};
};

// Drops the download progress events except the opening one with progress 0.0 and total 0, so a
// test can compare the whole list without knowing how many came. An event at progress 0.5 is
// dropped, and events of other states are kept.
std::vector<std::string> without_download_progress(const std::vector<std::string>& events) {
    std::vector<std::string> kept;
    for (const auto& event : events)
        if (event.find("\"Downloading\"") == std::string::npos ||
            event.find("\"progress\":0.0,\"total_bytes\":0}") != std::string::npos)
            kept.push_back(event);
    return kept;
}

TEST(InstallCommand, SuccessfulRunEventsFilesAndOpener) {
    Product product;
    RecordingHost host;
    {
        // The table lives in an inner scope and is gone before the checks, while the host it was
        // given is declared outside and outlives it.
        oi::app::CommandTable table(host, oi::test::plan_from_environment());
        auto answer = call(table, "install", product.args());
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->is_null());
    }
    const auto events = host.events();
    EXPECT_THAT(
        without_download_progress(events),
        ::testing::ElementsAre(
            R"(install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null})",
            R"(install_state_changed {"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})",
            R"(install_state_changed {"state":"Installing","role":"core","progress":0.0,"total_bytes":10})",
            R"(install_state_changed {"state":"Installing","role":"installer","progress":null,"total_bytes":null})",
            R"(install_finished {"error":false,"message":null})"));
    // The filtered list above has exactly 5 entries, so a larger total means at least one progress
    // event was dropped from it.
    EXPECT_GT(events.size(), 5u);  // download progress came in between
    EXPECT_EQ(read_file(product.data_root() / "com.demo" / "core" / "lib.txt"), "lib");
    EXPECT_EQ(read_file(product.home / "Applications" / "Demo.app" / "Contents" / "info"), "app");
    EXPECT_THAT(read_file(product.data_root() / "componments.json"),
                HasSubstr(R"({"core":{"role":"core","version":"2","size":10,)"));
    // One line with the bundle's path: the opener ran once, for the copy in the Applications
    // folder.
    EXPECT_EQ(read_file(product.home / "opened"), (product.home / "Applications" / "Demo.app").string() + "\n");
    EXPECT_FALSE(oi::app::RUNNING_INSTALL.load());
}

TEST(InstallCommand, FailuresEndWithOneFinishAndNoOpener) {
    {
        Product product(false);
        RecordingHost host;
        oi::test::LogCapture logs;
        {
            oi::app::CommandTable table(host, oi::test::plan_from_environment());
            // The command still answers without an error. A failed install is told only through
            // `install_finished`, so a caller that looks at the answer alone would miss it.
            ASSERT_TRUE(call(table, "install", product.args()));
        }
        const auto events = host.events();
        EXPECT_EQ(events.back(), R"(install_finished {"error":true,"message":"Download failed"})");
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const auto& e) { return e.starts_with("install_finished"); }),
                  1);
        EXPECT_FALSE(fs::exists(product.data_root() / "com.demo" / "core"));
        EXPECT_FALSE(fs::exists(product.home / "Applications" / "Demo.app"));
        EXPECT_FALSE(fs::exists(product.home / "opened"));
        EXPECT_TRUE(logs.contains("[ERROR][online_installer] failed to install app: Download failed"));
        // The report service refuses connections here, so no upload location is ever learnt and no
        // report is announced.
        EXPECT_FALSE(logs.contains("report error to"));
        EXPECT_FALSE(oi::app::RUNNING_INSTALL.load());
    }
    {
        Product product;
        RecordingHost host;
        json args = product.args();
        args["feedUrl"] = "http://127.0.0.1:" + std::to_string(oi::test::refused_port()) + "/latest-mac.yml";
        {
            oi::app::CommandTable table(host, oi::test::plan_from_environment());
            ASSERT_TRUE(call(table, "install", args));
        }
        // The feed cannot be fetched, so the run goes from `Parsing` straight to its finish with
        // no download or install state between them.
        EXPECT_THAT(host.events(),
                    ::testing::ElementsAre(
                        R"(install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null})",
                        R"(install_finished {"error":true,"message":"get yml info failure"})"));
    }
}

// A host whose emission throws for the first install_state_changed payload holding `trigger`.
class ThrowingHost : public RecordingHost {
public:
    explicit ThrowingHost(std::string trigger) : trigger_(std::move(trigger)) {}
    oi::Status emit(const oi::app::Event& event) override {
        const std::string payload = oi::app::payload_json(event);
        // The exchange comes last so that the flag is set only by a matching event. It returns the
        // old value, false just once, so there is one throw even if events come from several
        // threads. The event that throws is not recorded, as the base class is never reached.
        if (oi::app::event_name(event) == "install_state_changed" && payload.find(trigger_) != std::string::npos &&
            !thrown_.exchange(true))
            throw std::runtime_error("emission broke");
        return RecordingHost::emit(event);
    }

private:
    std::string trigger_;
    std::atomic<bool> thrown_{false};
};

TEST(InstallCommand, WhatEverThrowsTheCommandAnswersFinishesOnceAndCanRunAgain) {
    // Each trigger picks out one stage: parsing, the start of the download, the component's
    // install and the bundle's install. The second does not match the component's event, whose
    // total is 10 and not 0.
    for (const std::string trigger :
         {R"("Parsing")", R"("progress":0.0,"total_bytes":0})", R"("role":"core")", R"("role":"installer")"}) {
        Product product;
        ThrowingHost host(trigger);
        oi::app::CommandTable table(host, oi::test::plan_from_environment());
        ASSERT_TRUE(call(table, "install", product.args())) << trigger;
        auto events = host.events();
        // Guards the `back()` below, which must not be called on an empty list. With the `Parsing`
        // trigger the finish is the only event there is.
        ASSERT_FALSE(events.empty()) << trigger;
        EXPECT_EQ(events.back(), R"(install_finished {"error":true,"message":"install failed: emission broke"})")
            << trigger;
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const auto& e) { return e.starts_with("install_finished"); }),
                  1)
            << trigger;
        // Nothing half-installed stays, and the flag is clear: the next install runs to its end.
        EXPECT_FALSE(fs::exists(product.data_root() / "com.demo" / "core")) << trigger;
        // The retry has a new host and table but the same home folder, so it runs over whatever
        // the failed run left. As the running flag belongs to the process, a new table would not
        // get past one that was still set.
        RecordingHost retry_host;
        oi::app::CommandTable retry(retry_host, oi::test::plan_from_environment());
        ASSERT_TRUE(call(retry, "install", product.args())) << trigger;
        EXPECT_EQ(retry_host.events().back(), R"(install_finished {"error":false,"message":null})") << trigger;
    }
}

TEST(InstallCommand, ASecondInstallWhileOneRunsReturnsAtOnce) {
    Product product;
    std::promise<void> release;
    // A shared future, so the handler can wait on it for every request it gets, and one `release`
    // lets them all go.
    auto released = release.get_future().share();
    product.server.route("/slow/latest-mac.yml", [&](const FixtureRequest&) {
        released.wait();
        return FixtureResponse{.status = 404};
    });
    RecordingHost host;
    oi::test::LogCapture logs;
    oi::app::CommandTable table(host, oi::test::plan_from_environment());
    json slow = product.args();
    slow["feedUrl"] = product.server.url("/slow/latest-mac.yml");
    std::promise<oi::Result<json>> first;
    // Dispatched directly and not through `call`, which would block until the run ends and leave
    // no time for a second install.
    table.dispatch("install", slow, [&](oi::Result<json> r) { first.set_value(std::move(r)); });
    // Once the server has seen the request, the first run is certainly under way and held at its
    // feed, so the second install below really overlaps it.
    while (product.server.requests_for("/slow/latest-mac.yml").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto events_before = host.events().size();
    // The first run's own work (its report configuration beside it) may still log: what counts is
    // that no second run starts.
    const auto runs_started = [&] {
        // Counts the log lines that begin with `install `, the mark of a run's start; other lines
        // the first run may add do not change the count.
        const auto lines = logs.messages("online_installer");
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("install "); });
    };
    const auto runs_before = runs_started();
    // This one is given the working feed, so if it were let through it would show up as events and
    // a new start line. Instead it answers null and does not even send an `install_finished`.
    auto second = call(table, "install", product.args());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is_null());
    EXPECT_EQ(host.events().size(), events_before);
    EXPECT_EQ(runs_started(), runs_before);
    // Has to come before the wait on the first answer, since that run cannot end while the server
    // holds its request. It then gets the 404 and finishes with an error.
    release.set_value();
    EXPECT_TRUE(first.get_future().get());
    EXPECT_THAT(host.events().back(), HasSubstr("install_finished {\"error\":true"));
}

// A feed location that is not there fails in milliseconds, long before the report service
// answers; the failure waits for the answer and reports.
TEST(InstallCommand, AFailureBeforeTheReportServiceAnswersStillReports) {
    ProxyVariablesSet direct({});
    Product product;
    product.write_log();
    ReportService service(std::chrono::milliseconds(500));
    RecordingHost host;
    oi::test::LogCapture logs;
    json args = product.args();
    // No route is set for this path, so the feed request fails at once while the configuration
    // answer is still held back for 500 milliseconds.
    args["feedUrl"] = product.server.url("/feed/missing.yml");
    {
        oi::app::CommandTable table(host, oi::test::plan_from_environment());
        ASSERT_TRUE(call(table, "install", args));
    }
    EXPECT_EQ(host.events().back(), R"(install_finished {"error":true,"message":"get yml info failure"})");
    EXPECT_EQ(service.server.requests_for("/upload").size(), 1u);
    // The upload address is known only from the service's delayed answer, so this line shows that
    // the failure waited for it.
    EXPECT_TRUE(logs.contains("report error to " + service.server.url("/upload")));
}

// One run, one way: with NO_PROXY naming the servers, neither the feed, the components nor the
// report go through the proxy; without it, all of them do.
TEST(InstallCommand, NoProxySendsEveryRequestOfARunTheSameWay) {
    for (const bool excluded : {true, false}) {
        SCOPED_TRACE(excluded ? "NO_PROXY=127.0.0.1" : "no NO_PROXY");
        FixtureProxy proxy;
        std::vector<std::pair<std::string, std::string>> variables = {{"HTTP_PROXY", proxy.url()}};
        // The fixture servers listen on this address, so naming it exempts the feed, the
        // components and the report together.
        if (excluded) variables.emplace_back("NO_PROXY", "127.0.0.1");
        ProxyVariablesSet set(variables);
        Product product(false);  // a digest that never matches: the run fails and reports
        product.write_log();
        ReportService service;
        RecordingHost host;
        {
            oi::app::CommandTable table(host, oi::test::plan_from_environment());
            ASSERT_TRUE(call(table, "install", product.args()));
        }
        EXPECT_EQ(host.events().back(), R"(install_finished {"error":true,"message":"Download failed"})");
        std::set<std::string> relayed;
        for (const auto& request : proxy.requests()) {
            // Keeps only the file name of each relayed request. A target ending in
            // `/bugreport/BugReport.php?v=1` is first cut at the `?` and then after its last
            // slash, leaving `BugReport.php`. The query goes first because it may hold slashes of
            // its own.
            const std::string target = request.target.substr(0, request.target.find('?'));
            relayed.insert(target.substr(target.rfind('/') + 1));
        }
        // The report arrives once either way, so an empty proxy list means the requests went
        // direct, not that they were never made.
        EXPECT_EQ(service.server.requests_for("/upload").size(), 1u);
        if (excluded)
            EXPECT_THAT(relayed, ::testing::IsEmpty());
        else
            EXPECT_THAT(relayed, ::testing::IsSupersetOf({"latest-mac.yml", "core.7z", "BugReport.php", "upload"}));
    }
}

// A location typed with a space (as a folder name on a server may have) is asked encoded, as
// the feed's own relative locations are.
TEST(InstallCommand, ATypedFeedLocationWithASpaceInstalls) {
    ProxyVariablesSet direct({});
    // The folder is given as it appears in the request, already encoded, because the server's
    // routes are matched against that form.
    Product product(true, "/new%20release");
    RecordingHost host;
    {
        // The option names a folder with a plain space and a closing slash. `latest-mac.yml` is
        // added to it, so `/new release/` is asked for as `/new%20release/latest-mac.yml`.
        oi::app::CommandTable table(host, oi::test::plan_from_environment(
                                              {"/bin/installer", "--feed-url", product.server.url("/new release/")}));
        ASSERT_TRUE(call(table, "install", product.args()));
    }
    EXPECT_EQ(host.events().back(), R"(install_finished {"error":false,"message":null})");
    EXPECT_EQ(product.server.requests_for("/new%20release/latest-mac.yml").size(), 1u);
}

}  // namespace
