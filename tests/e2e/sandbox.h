// A sandbox for the tests of failed and interrupted installs: one product with its releases on a
// loopback feed server, HOME in a folder of its own, the tools the installer calls as stand-ins,
// and snapshots of everything the product has on disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "e2e_product.h"
#include "support/fixture_server.h"
#include "support/test_product.h"
#include "support/test_support.h"

namespace sandbox {

namespace fs = std::filesystem;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::read_file;
using oi::test::TempDir;
using oi::test::write_file;
using ::testing::HasSubstr;

using e2e::kName;
inline const std::string kAppId = oi::test::product().app_id;
inline constexpr uid_t kNobody = 65534;
inline const fs::path kRealSevenZip = oi::test::seven_zip();

using oi::test::refused_base;

inline bool is_root() { return ::geteuid() == 0; }

inline void run_or_fail(const std::string& program, const std::vector<std::string>& args) {
    auto run = oi::run_process(program, args);
    ASSERT_TRUE(run && run->exit_code == 0) << program << ": " << (run ? run->standard_error : run.error().message);
}

using e2e::md5;
inline std::string sha512(const fs::path& file) { return oi::test::sha512_of_file(file); }

// What the user has: every file, folder and link under the product's places, with contents.
using Snapshot = std::map<std::string, std::string>;

inline void add_tree(Snapshot& snapshot, const fs::path& root, const std::string& label) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return;
    snapshot[label] = fs::is_directory(fs::symlink_status(root)) ? "dir" : "file " + read_file(root);
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = label + "/" + fs::relative(it->path(), root).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status))
            snapshot[name] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            snapshot[name] = "dir";
        else
            snapshot[name] = "file " + read_file(it->path());
    }
}

// One product in a sandbox: releases on a loopback feed server, HOME in `home`, the tools the
// installer calls (opener, privileged runner) as stand-ins, archives built outside HOME.
struct Sandbox {
    TempDir root;
    fs::path home = root / "home";
    fs::path work = root / "work";
    fs::path bin = work / "bin";
    FixtureServer feed;
    std::string installer = OI_INSTALLER_BINARY;
    bool mounted = false;

    Sandbox() {
        fs::create_directories(home);
        // The privileged runner refuses unless the case writes its answer into work/pkexec-answer.
        oi::test::write_stand_ins(bin, oi::test::StandIns::scripted);
        fs::permissions(root.path(), fs::perms::all);
    }
    ~Sandbox() {
        // Whatever a case locked or mounted is undone, so the folder can go. A case that locked
        // nothing leaves chattr nothing to do, and a failure here cannot be reported from a
        // destructor anyway.
        (void)oi::run_process("chattr", {"-R", "-i", home.string()});
        if (mounted) ::umount2(home.c_str(), MNT_DETACH);
    }

    // HOME on a small tmpfs; false (and the case skipped) where mounting is not allowed.
    bool mount_small_home(const std::string& size) {
        if (!is_root() || ::mount("tmpfs", home.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
        mounted = true;
        return true;
    }

    fs::path data_root() const { return oi::test::product().data_root(home); }
    fs::path apps() const { return oi::test::product().applications(home); }
    fs::path bundle() const { return oi::test::product().bundle(home); }

    // Packs `entries` (paths below `folder`) into `archive` in `work` with the real 7z tool.
    fs::path pack(const std::string& archive, const fs::path& folder, const std::vector<std::string>& entries,
                  const std::vector<std::string>& options = {"-mx1"}) {
        return oi::test::pack(work / archive, folder, entries, options);
    }

    // A release: core holds core/lib.txt with `version`, the bundle archive holds the entries
    // that `bundle_setup` makes in an empty folder (by default the bundle with its version).
    struct Release {
        std::string version;
        std::uint64_t core_padding = 0;  // zero bytes added to core, sparse on the source side
        std::function<void(const fs::path&, const std::string&)> bundle_setup;
        std::string extra_components;  // more componments entries, as YAML lines
        std::vector<std::string> core_options = {"-mx1"};
        bool digests = false;  // the feed names each archive's digest
    };

    std::string publish(const Release& release) {
        const fs::path source = work / ("src-" + release.version);
        fs::create_directories(source / "core");
        fs::create_directories(source / "app");
        write_file(source / "core" / "lib.txt", "core " + release.version);
        if (release.core_padding > 0) {
            std::ofstream(source / "core" / "padding.bin").close();
            fs::resize_file(source / "core" / "padding.bin", release.core_padding);
        }
        const std::string bundle_name = std::string(kName) + ".app";
        if (release.bundle_setup) {
            release.bundle_setup(source / "app", release.version);
        } else {
            fs::create_directories(source / "app" / bundle_name / "Contents");
            write_file(source / "app" / bundle_name / "Contents" / "version", release.version);
        }
        std::vector<std::string> app_entries;
        for (const auto& entry : fs::directory_iterator(source / "app")) app_entries.push_back(entry.path().filename());
        const fs::path core = pack("core-" + release.version + ".7z", source, {"core"}, release.core_options);
        const fs::path app = pack("app-" + release.version + ".zip", source / "app", app_entries, {"-tzip", "-mx1"});
        feed.serve_file("/" + release.version + "/core.7z", read_file(core));
        return serve_bundle(release, app);
    }

    // Serves `app` as the bundle archive of `release` (published before) and the feed naming it.
    std::string serve_bundle(const Release& release, const fs::path& app) {
        const fs::path core = work / ("core-" + release.version + ".7z");
        const std::string prefix = "/" + release.version;
        feed.serve_file(prefix + "/app.zip", read_file(app));
        const oi::test::Feed feed_file{
            .version = release.version,
            .bundle = {.url = "app.zip", .digest = release.digests ? sha512(app) : "", .size = fs::file_size(app)},
            .components = {{.role = "core",
                            .version = release.version,
                            .url = "core.7z",
                            .digest = release.digests ? md5(core) : "",
                            .size = fs::file_size(core)}},
            .extra_components = release.extra_components};
        const std::string text = feed_file.yaml();
        feed.route(prefix + "/latest-mac.yml", [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
        return feed.url(prefix + "/latest-mac.yml");
    }

    // More variables for the next runs, such as where to cut the process.
    std::vector<std::string> extra_environment;

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                                        "OI_WORK=" + work.string(), "INSTALLER_CONFIG_URL=" + refused_base(),
                                        "INSTALLER_REPORT_URL=" + refused_base()};
        env.insert(env.end(), extra_environment.begin(), extra_environment.end());
        return env;
    }

    // Starts the installer (as nobody when `unprivileged` and the tests run as root); returns
    // its process id. Output goes to files in `work`.
    pid_t start(const std::string& feed_url, bool unprivileged = false) const {
        std::vector<std::string> words;
        if (unprivileged && is_root()) words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        words.insert(words.end(), {installer, "--headless", "--feed-url", feed_url});
        const std::vector<std::string> env = environment();
        const std::string out = (work / "out.txt").string(), err = (work / "err.txt").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
            envp.push_back(nullptr);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    struct Outcome {
        int exit_code = -1;
        std::string last_line;  // the failure message, or the last event
        std::string log;
        bool killed = false;  // ended by SIGKILL
    };

    Outcome finish(pid_t pid) const {
        int status = 0;
        ::waitpid(pid, &status, 0);
        Outcome outcome;
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        std::istringstream err(read_file(work / "err.txt"));
        for (std::string line; std::getline(err, line);) outcome.last_line = line;
        outcome.log = read_file(work / "out.txt");
        return outcome;
    }

    Outcome install(const std::string& feed_url, bool unprivileged = false) const {
        return finish(start(feed_url, unprivileged));
    }

    Snapshot snapshot() const {
        Snapshot snapshot;
        add_tree(snapshot, apps(), "Applications");
        add_tree(snapshot, data_root() / kAppId, "install");
        add_tree(snapshot, data_root() / "componments.json", "componments.json");
        return snapshot;
    }

    // Nothing of an unfinished transaction is left in the data root.
    bool transaction_left() const { return fs::exists(data_root() / ".install-transaction"); }

    void give_home_to_nobody() const {
        if (is_root()) run_or_fail("chown", {"-R", "65534:65534", home.string(), work.string()});
    }

    // The installer's user may not write to the Applications folder, as a standard user on a Mac
    // may not write to /Applications (root:admin 0775). Needs root.
    void make_standard_user() const {
        fs::create_directories(apps());
        give_home_to_nobody();
        run_or_fail("chown", {"0:0", apps().string()});
        fs::permissions(apps(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
};

// The administrator who answers the privileged runner's prompts: while it lives, every request
// of the "elevate" stand-in is run with the test's own (root) rights, or refused when `refuse` is
// set, and counted.
class Administrator {
public:
    explicit Administrator(const Sandbox& s) : work_(s.work) {
        write_file(work_ / "pkexec-answer", "elevate");
        if (is_root()) run_or_fail("chown", {"65534:65534", (work_ / "pkexec-answer").string()});
        thread_ = std::thread([this] { serve(); });
    }
    ~Administrator() {
        stop_ = true;
        thread_.join();
    }
    Administrator(const Administrator&) = delete;
    Administrator& operator=(const Administrator&) = delete;

    std::atomic<bool> refuse{false};
    int prompts() const { return prompts_; }
    void reset() { prompts_ = 0; }

private:
    void serve() {
        while (!stop_) {
            if (!fs::exists(work_ / "pkexec.request")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::vector<std::string> words;
            std::istringstream lines(read_file(work_ / "pkexec.args"));
            for (std::string line; std::getline(lines, line);) words.push_back(line);
            fs::remove(work_ / "pkexec.request");
            ++prompts_;
            std::string error = "Error executing command as another user: Request dismissed\n";
            int status = 126;
            if (!refuse && !words.empty()) {
                const std::string program = words.front();
                words.erase(words.begin());
                auto ran = oi::run_process(program, words);
                status = ran ? ran->exit_code.value_or(128) : 127;
                error = ran ? ran->standard_error : ran.error().message;
            }
            write_file(work_ / "pkexec.stderr", error);
            write_file(work_ / "pkexec.status.tmp", std::to_string(status));
            fs::rename(work_ / "pkexec.status.tmp", work_ / "pkexec.status");
        }
    }

    fs::path work_;
    std::atomic<bool> stop_{false};
    std::atomic<int> prompts_{0};
    std::thread thread_;
};

}  // namespace sandbox
