// The installer under the system's proxy settings, as a desktop user has them: GNOME's settings
// (manual or a PAC file) in a sandboxed HOME, read by libproxy without a desktop session through
// the keyfile backend, and a real proxy (Debian's tinyproxy) on a loopback port. The origin servers
// see through the Via header whether a request came through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "core/process.h"
#include "e2e_product.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using namespace e2e;
using oi::test::FixtureProxy;
using ::testing::HasSubstr;
using ::testing::Not;

// Debian's tinyproxy on a free loopback port with a configuration of its own, in the foreground,
// ended by its process id. It logs every request it relays.
class Tinyproxy {
public:
    explicit Tinyproxy(const fs::path& dir)
        : dir_((fs::create_directories(dir), dir)),
          program_(
              [this](std::uint16_t port) {
                  write_file(dir_ / "tinyproxy.conf",
                             "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 120\nMaxClients 64\nLogFile \"" +
                                 (dir_ / "tinyproxy.log").string() + "\"\nLogLevel Connect\n");
                  return std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()};
              },
              dir_ / "tinyproxy.out") {}

    bool running() const { return program_.running(); }
    std::uint16_t port() const { return program_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // The requests it relayed, as "GET http://127.0.0.1:PORT/path".
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::error_code ec;
        if (!fs::exists(dir_ / "tinyproxy.log", ec)) return lines;
        std::istringstream log(read_file(dir_ / "tinyproxy.log"));
        static const std::regex kRequest(R"(Request \(file descriptor \d+\): (\S+ \S+))");
        std::smatch match;
        for (std::string line; std::getline(log, line);)
            if (std::regex_search(line, match, kRequest)) lines.push_back(match[1]);
        return lines;
    }

private:
    fs::path dir_;
    oi::test::ServerProgram program_;
};

// GNOME's proxy settings in the sandboxed HOME, without a desktop session: the keyfile backend
// under XDG_CONFIG_HOME, set with the real gsettings tool; every proxy variable cleared. Holds
// the environment the installer inherits for as long as it lives.
struct GnomeSettings {
    explicit GnomeSettings(const E2E& e)
        : home("HOME", e.home.path().c_str()),
          config("XDG_CONFIG_HOME", (e.home / ".config").c_str()),
          backend("GSETTINGS_BACKEND", "keyfile"),
          desktop("DESKTOP_SESSION", "gnome") {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"})
            cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        // Its default leaves out localhost and 127.0.0.0/8, where every server of these tests is.
        set("org.gnome.system.proxy", "ignore-hosts", "[]");
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) {
        auto run = oi::run_process("gsettings", {"set", schema, key, value});
        ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->standard_error : run.error().message);
    }
    void manual(const std::string& host, std::uint16_t port) {
        set("org.gnome.system.proxy", "mode", "manual");
        set("org.gnome.system.proxy.http", "host", host);
        set("org.gnome.system.proxy.http", "port", std::to_string(port));
    }
    void pac(const std::string& url) {
        set("org.gnome.system.proxy", "mode", "auto");
        set("org.gnome.system.proxy", "autoconfig-url", url);
    }
    ScopedEnv home, config, backend, desktop;
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// The asan preset (AddressSanitizer with UndefinedBehaviorSanitizer) cannot run a PAC script in the
// installer: libproxy runs it in JavaScriptCore, which is built without RTTI and releases its
// shared pointers through the libstdc++ template code that the instrumented executable exports;
// that copy's vptr check fails on JavaScriptCore's objects and, with recovery off, aborts, and
// suppressions do not apply to checks that cannot recover. A fault of the sanitizer's view, not of
// the installer: the cases that run a script run in the default and tsan builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPacScriptsCanRun = false;
#else
constexpr bool kPacScriptsCanRun = true;
#endif

std::string pac_returning(const std::string& answer) {
    return "function FindProxyForURL(url, host) {\n  return \"" + answer + "\";\n}\n";
}

std::string host_of(const FixtureServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// How many of the origin's requests came through tinyproxy.
std::size_t via_tinyproxy(const std::vector<oi::test::FixtureRequest>& requests) {
    std::size_t count = 0;
    for (const auto& request : requests)
        if (request.header("Via").find("tinyproxy") != std::string::npos) ++count;
    return count;
}

// Each case installs the product once under one kind of system setting. "proxy" in a PAC answer
// stands for tinyproxy's address, "dead" for a loopback port that refuses connections.
TEST(SystemProxy, InstallsThroughWhatTheSettingsSay) {
    struct Case {
        std::string name;
        std::string mode;        // "manual" or "pac"
        std::string pac_answer;  // mode pac: the script's answer
        std::string pac_path = "/proxy.pac";
        bool via_proxy;
        std::string logged;               // the system proxy line for the feed host, after "use system proxy "
        bool unreachable_logged = false;  // one failed connection to the dead proxy for each host
        // The archives on a server of their own, which the two acquisitions reach at the same time.
        bool archives_elsewhere = false;
        std::string problem;  // part of the line saying the settings could not be used
    };
    const std::vector<Case> cases = {
        {.name = "manual", .mode = "manual", .via_proxy = true, .logged = "http://proxy"},
        {.name = "PAC: a proxy, then direct",
         .mode = "pac",
         .pac_answer = "PROXY proxy; DIRECT",
         .via_proxy = true,
         .logged = "http://proxy; direct"},
        {.name = "PAC: a dead proxy, then a working one",
         .mode = "pac",
         .pac_answer = "PROXY dead; PROXY proxy",
         .via_proxy = true,
         .logged = "http://dead; http://proxy",
         .unreachable_logged = true},
        {.name = "PAC: a dead proxy, then a working one, for archives on a host of their own",
         .mode = "pac",
         .pac_answer = "PROXY dead; PROXY proxy",
         .via_proxy = true,
         .logged = "http://dead; http://proxy",
         .unreachable_logged = true,
         .archives_elsewhere = true},
        {.name = "PAC: a dead proxy, then direct",
         .mode = "pac",
         .pac_answer = "PROXY dead; DIRECT",
         .via_proxy = false,
         .logged = "http://dead; direct",
         .unreachable_logged = true},
        {.name = "PAC: a kind of proxy libproxy does not know is left out",
         .mode = "pac",
         .pac_answer = "HTTPS dead; PROXY proxy",
         .via_proxy = true,
         .logged = "http://proxy"},
        // libproxy reads a PAC file it cannot fetch as direct and does not say so.
        {.name = "PAC file missing", .mode = "pac", .pac_path = "/missing.pac", .via_proxy = false, .logged = "direct"},
        {.name = "PAC file not a script",
         .mode = "pac",
         .pac_answer = "",
         .pac_path = "/broken.pac",
         .via_proxy = false,
         .logged = "direct",
         .problem = "the proxy settings gave no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!kPacScriptsCanRun && c.mode == "pac" && c.pac_path != "/missing.pac") {
            std::cout << "[ skipped  ] " << c.name << ": runs a PAC script, which this sanitizer build cannot\n";
            continue;
        }
        E2E e;
        FixtureServer mirror;
        std::vector<const FixtureServer*> hosts = {&e.feed};
        if (c.archives_elsewhere) {
            mirror.serve_file("/core.7z", read_file(e.archives / "core.7z"));
            mirror.serve_file("/app.zip", read_file(e.archives / "app.zip"));
            std::string text = e.feed_text(e.core_md5);
            text = std::regex_replace(text, std::regex("url: /core.7z"), "url: " + mirror.url("/core.7z"));
            text = std::regex_replace(text, std::regex("url: app.zip"), "url: " + mirror.url("/app.zip"));
            e.feed.route("/latest-mac.yml", [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
            hosts.push_back(&mirror);
        } else {
            e.serve(e.core_md5);
        }
        Tinyproxy tinyproxy(e.home / "tinyproxy");
        ASSERT_TRUE(tinyproxy.running()) << read_file(e.home / "tinyproxy" / "tinyproxy.out");
        const std::string dead = "127.0.0.1:" + std::to_string(oi::test::refused_port());
        const auto fill = [&](std::string text) {
            text = std::regex_replace(text, std::regex("proxy(?=;|$)"), tinyproxy.address());
            return std::regex_replace(text, std::regex("dead"), dead);
        };
        FixtureServer pac_server;
        pac_server.route("/proxy.pac", [&](const FixtureRequest&) {
            return FixtureResponse{.body = pac_returning(fill(c.pac_answer))};
        });
        pac_server.route("/broken.pac", [](const FixtureRequest&) {
            return FixtureResponse{.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}},
                                   .body = "this is not { a script"};
        });
        GnomeSettings settings(e);
        if (c.mode == "manual")
            settings.manual("127.0.0.1", tinyproxy.port());
        else
            settings.pac(pac_server.url(c.pac_path));

        const Finished run = e.install(e.feed.url("/latest-mac.yml"));
        ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
        EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
        std::vector<oi::test::FixtureRequest> requests;
        for (const FixtureServer* host : hosts) {
            const auto seen = host->requests();
            ASSERT_FALSE(seen.empty());
            requests.insert(requests.end(), seen.begin(), seen.end());
        }
        ASSERT_GE(requests.size(), 3u);  // the feed and both archives
        EXPECT_EQ(via_tinyproxy(requests), c.via_proxy ? requests.size() : 0u);
        // tinyproxy's log is its own process's file: when it should hold the requests, wait for
        // the lines (with a bound) rather than read it the moment the install ends.
        std::size_t relayed = 0;
        const auto count_relayed = [&] {
            relayed = 0;
            for (const auto& line : tinyproxy.requests())
                for (const FixtureServer* host : hosts)
                    if (line.find("http://" + host_of(*host) + "/") != std::string::npos) ++relayed;
            return relayed >= requests.size();
        };
        if (c.via_proxy)
            oi::test::wait_until(count_relayed, std::chrono::seconds(10));
        else
            count_relayed();
        EXPECT_EQ(relayed, c.via_proxy ? requests.size() : 0u);

        // Asked and logged once per host: the feed's, the archives' when they have their own, and
        // the one refusing host of the configuration and report services. A dead first proxy
        // costs each host one failed connection, however many requests it serves.
        for (const FixtureServer* host : hosts) {
            const std::string logged = "use system proxy " + fill(c.logged) + " for " + host_of(*host);
            EXPECT_EQ(count_of(run.out, logged + "\n"), 1u) << run.out;
            const std::string unreachable =
                "system proxy http://" + dead + " for " + host_of(*host) + " cannot be reached";
            EXPECT_EQ(count_of(run.out, unreachable), c.unreachable_logged ? 1u : 0u) << run.out;
        }
        // The report service's configuration is asked beside the install and not waited for when
        // the install succeeds, so its host's lookup (a process of its own, about a second) may
        // still be running when the installer ends: at most one more line.
        const std::size_t asked = count_of(run.out, "use system proxy ");
        EXPECT_GE(asked, hosts.size()) << run.out;
        EXPECT_LE(asked, hosts.size() + 1) << run.out;
        const std::size_t unreachable = count_of(run.out, " cannot be reached (");
        EXPECT_GE(unreachable, c.unreachable_logged ? hosts.size() : 0u) << run.out;
        EXPECT_LE(unreachable, c.unreachable_logged ? asked : 0u) << run.out;
        if (c.problem.empty())
            EXPECT_THAT(run.out, Not(HasSubstr("which means direct")));
        else
            EXPECT_THAT(run.out, HasSubstr("system proxy settings unusable for " + host_of(e.feed) + ": " + c.problem));
    }
}

// A PAC server that accepts and never answers holds up no run: the lookup gives up, the run goes
// direct and says why.
TEST(SystemProxy, APacServerThatNeverAnswersMeansDirect) {
    E2E e;
    e.serve(e.core_md5);
    FixtureServer pac_server;
    pac_server.route("/proxy.pac", [](const FixtureRequest&) {
        return FixtureResponse{.body = pac_returning("DIRECT"), .stall = std::chrono::minutes(10)};
    });
    GnomeSettings settings(e);
    settings.pac(pac_server.url("/proxy.pac"));
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_EQ(e.feed.requests_for("/latest-mac.yml").size(), 1u);
    EXPECT_THAT(run.out, HasSubstr("use system proxy direct for " + host_of(e.feed)));
    EXPECT_THAT(run.out, HasSubstr("which means direct"));
    EXPECT_THAT(run.out, HasSubstr("the proxy lookup took longer than 10 s"));
}

// The installer process a test started: the child of this process running the installer binary.
pid_t installer_pid() {
    const fs::path binary = fs::canonical(OI_INSTALLER_BINARY);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != binary || ec) continue;
        std::istringstream stat(read_file(entry.path() / "stat"));
        std::string pid, comm, state;
        pid_t parent = 0;
        stat >> pid >> comm >> state >> parent;
        if (parent == ::getpid()) return std::stoi(name);
    }
    return -1;
}

// The CPU time in seconds a process's own threads have used (its children's not counted).
double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // Fields 14 and 15 (utime, stime), counted from the state, field 3.
    return static_cast<double>(std::stoull(values.at(11)) + std::stoull(values.at(12))) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processes whose command line holds every one of `parts`.
std::vector<pid_t> processes_with(const std::vector<std::string>& parts) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (!fs::exists(entry.path() / "cmdline", ec)) continue;
        std::string line;
        try {
            line = read_file(entry.path() / "cmdline");
        } catch (...) {
            continue;
        }
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const auto& part) { return line.find(part) != std::string::npos; }))
            found.push_back(std::stoi(name));
    }
    return found;
}

// A PAC file that breaks in: each ends within the bounds of the lookup's box, the installer goes
// direct (or through the part of the answer it keeps) and says which bound ended the script, and
// while it fetches the feed after the lookup its own memory is small, none of its threads spins
// and no lookup child is left.
TEST(SystemProxy, AHostilePacFileStaysInItsBox) {
    struct Case {
        std::string name;
        std::string script;  // the PAC file's text; empty: served by /proxy.pac behind a redirect
        std::vector<std::pair<const char*, const char*>> bounds;
        bool runs_a_script = true;
        bool via_proxy = false;
        std::string logged;   // in the log when the box acted
        std::string problem;  // after "system proxy settings unusable for HOST: "
    };
    const std::string many =
        "function FindProxyForURL(url, host) {\n  var r = ['PROXY proxy'];\n"
        "  for (var i = 1; i < 20000; i++) r.push('PROXY 10.0.' + (i >> 8) + '.' + (i & 255) + ':3128');\n"
        "  return r.join('; ');\n}\n";
    const std::string hundred = std::regex_replace(many, std::regex("20000"), "100");
    const std::vector<Case> cases = {
        {.name = "a script that allocates without end",
         .script = "function FindProxyForURL(url, host) {\n  var a = [];\n"
                   "  while (true) a.push(new Array(100000).fill(1.5));\n}\n",
         .bounds = {{"OI_PROXY_LOOKUP_MEMORY_MIB", "160"}, {"OI_PROXY_LOOKUP_CPU_SECONDS", "30"}},
         .logged = "killed at its memory limit (160 MiB resident)",
         .problem = "the proxy lookup passed its memory limit of 160 MiB"},
        {.name = "a script that loops for ever",
         .script = "function FindProxyForURL(url, host) {\n  while (true) {}\n}\n",
         .bounds = {{"OI_PROXY_LOOKUP_CPU_SECONDS", "1"}},
         .logged = "killed at its CPU limit (1 s)",
         .problem = "the proxy lookup used more than 1 s of CPU time"},
        {.name = "a script naming 20,000 proxies",
         .script = many,
         .bounds = {{"OI_PROXY_LOOKUP_SECONDS", "4"}},
         .logged = "killed at its ",
         .problem = "the proxy lookup "},
        {.name = "a script naming 100 proxies: the first 64 are kept",
         .script = hundred,
         .via_proxy = true,
         .logged = "cut to its first 64 proxies (36 more)"},
        {.name = "a PAC location that redirects",
         .runs_a_script = false,
         .problem =
             "the PAC file PAC/moved.pac redirects (302) to PAC/proxy.pac, which the proxy lookup does not follow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!kPacScriptsCanRun && c.runs_a_script) {
            std::cout << "[ skipped  ] " << c.name << ": runs a PAC script, which this sanitizer build cannot\n";
            continue;
        }
        E2E e;
        Tinyproxy tinyproxy(e.home / "tinyproxy");
        ASSERT_TRUE(tinyproxy.running());
        FixtureServer pac_server;
        const std::string script =
            std::regex_replace(c.script, std::regex("PROXY proxy"), "PROXY " + tinyproxy.address());
        pac_server.route("/proxy.pac", [&](const FixtureRequest&) { return FixtureResponse{.body = script}; });
        pac_server.route("/moved.pac", [&](const FixtureRequest&) {
            return FixtureResponse{.status = 302, .headers = {{"Location", pac_server.url("/proxy.pac")}}};
        });
        // Looked at while the installer waits for the feed, after its lookup for the feed's host.
        double spun = -1;
        std::uint64_t own_peak_kib = 0;
        std::size_t children_left = 0;
        e.serve(e.core_md5);
        e.feed.route("/latest-mac.yml", [&, text = e.feed_text(e.core_md5)](const FixtureRequest&) {
            const pid_t installer = installer_pid();
            if (installer > 0) {
                children_left = processes_with({"--proxy-lookup", host_of(e.feed)}).size();
                const double before = cpu_seconds(installer);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                spun = cpu_seconds(installer) - before;
                std::istringstream status(read_file("/proc/" + std::to_string(installer) + "/status"));
                for (std::string line; std::getline(status, line);)
                    if (line.starts_with("VmHWM:")) own_peak_kib = std::stoull(line.substr(6));
            }
            return FixtureResponse{.body = text};
        });
        GnomeSettings settings(e);
        settings.pac(pac_server.url(c.script.empty() ? "/moved.pac" : "/proxy.pac"));
        std::vector<std::unique_ptr<ScopedEnv>> bounds;
        for (const auto& [name, value] : c.bounds) bounds.push_back(std::make_unique<ScopedEnv>(name, value));

        const auto started = std::chrono::steady_clock::now();
        const Finished run = e.install(e.feed.url("/latest-mac.yml"));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
        EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
        EXPECT_LT(took, std::chrono::seconds(25));
        EXPECT_EQ(via_tinyproxy(e.feed.requests()), c.via_proxy ? e.feed.requests().size() : 0u);
        if (!c.logged.empty()) {
            EXPECT_THAT(run.out, HasSubstr(c.logged));
        }
        if (c.problem.empty())
            EXPECT_THAT(run.out, Not(HasSubstr("which means direct")));
        else
            EXPECT_THAT(run.out, HasSubstr("system proxy settings unusable for " + host_of(e.feed) + ": " +
                                           std::regex_replace(c.problem, std::regex("PAC/"), pac_server.url("/"))));
        EXPECT_GE(spun, 0.0) << "the feed was not asked for by the installer";
        EXPECT_LT(spun, 0.3) << "a thread of the installer kept running";
        EXPECT_LT(own_peak_kib, 300u * 1024) << "the installer's own peak memory";
        EXPECT_EQ(children_left, 0u);
        EXPECT_TRUE(processes_with({"--proxy-lookup", host_of(e.feed)}).empty());
    }
}

// HTTP_PROXY keeps the feed and components on the proxy it names, whatever the settings say;
// only the bug report's own requests follow the settings.
TEST(SystemProxy, TheProxyVariablesWinOverTheSettings) {
    E2E e;
    e.serve(e.core_md5);
    Tinyproxy tinyproxy(e.home / "tinyproxy");
    ASSERT_TRUE(tinyproxy.running());
    FixtureProxy proxy;
    GnomeSettings settings(e);
    settings.manual("127.0.0.1", tinyproxy.port());
    ScopedEnv variable("HTTP_PROXY", proxy.url().c_str());
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    const auto requests = e.feed.requests();
    EXPECT_EQ(via_tinyproxy(requests), 0u);
    std::size_t through_variable = 0;
    for (const auto& request : proxy.requests())
        if (request.target.starts_with(e.feed.url("/"))) ++through_variable;
    EXPECT_EQ(through_variable, requests.size());
    for (const auto& line : tinyproxy.requests()) EXPECT_THAT(line, Not(HasSubstr(host_of(e.feed))));
    EXPECT_THAT(run.out, HasSubstr("use http proxy: " + proxy.url()));
    EXPECT_THAT(run.out, Not(HasSubstr("use system proxy http://" + tinyproxy.address() + " for " + host_of(e.feed))));
}

// A failed install sends its bug report; both of the report's requests go through the proxy the
// settings name.
TEST(SystemProxy, TheBugReportGoesThroughTheSystemProxy) {
    E2E e;
    Tinyproxy tinyproxy(e.home / "tinyproxy");
    ASSERT_TRUE(tinyproxy.running());
    FixtureServer reports;
    fail_with_a_report_to(e, reports);
    GnomeSettings settings(e);
    settings.manual("127.0.0.1", tinyproxy.port());
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    EXPECT_EQ(run.exit_code, 1);
    const auto config = reports.requests_for("/bugreport/BugReport.php");
    const auto uploads = reports.requests_for("/upload");
    ASSERT_EQ(config.size(), 1u) << run.out;
    ASSERT_EQ(uploads.size(), 1u) << run.out;
    EXPECT_THAT(config[0].header("Via"), HasSubstr("tinyproxy"));
    EXPECT_THAT(uploads[0].header("Via"), HasSubstr("tinyproxy"));
    EXPECT_THAT(uploads[0].body, HasSubstr("filename=\"com.quillet.harbor.installer-mac.zip\""));
    EXPECT_THAT(run.out, HasSubstr("report data sent successfully!"));
    EXPECT_EQ(count_of(run.out, "use system proxy http://" + tinyproxy.address() + " for " + host_of(reports)), 1u)
        << run.out;
}

}  // namespace
