#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "install/extract.h"
#include "install/installer.h"
#include "support/test_product.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oi::LocalComponent;
using oi::test::read_file;
using oi::test::TempDir;
using oi::test::write_file;
using ::testing::HasSubstr;

// Packs `paths` (folders or files of one folder, each stored under its own name) with the bundled tool.
fs::path pack(const fs::path& archive, const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(path.filename());
    return oi::test::pack(archive, paths.front().parent_path(), names,
                          {archive.extension() == ".zip" ? "-tzip" : "-t7z"});
}

// A ZIP with stored entries under names that the archive chooses, such as "../x".
// The header fields stay grouped by record, as the format's tables list them.
// clang-format off
void write_raw_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    auto u16 = [](std::string& s, unsigned v) { s += static_cast<char>(v & 0xff); s += static_cast<char>((v >> 8) & 0xff); };
    auto u32 = [&](std::string& s, unsigned long v) { u16(s, static_cast<unsigned>(v & 0xffff)); u16(s, static_cast<unsigned>(v >> 16)); };
    for (const auto& [name, data] : entries) {
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        const unsigned long offset = out.size();
        u32(out, 0x04034b50); u16(out, 10); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0);
        u32(out, crc); u32(out, data.size()); u32(out, data.size());
        u16(out, static_cast<unsigned>(name.size())); u16(out, 0);
        out += name + data;
        u32(central, 0x02014b50); u16(central, 20); u16(central, 10); u16(central, 0); u16(central, 0); u16(central, 0);
        u16(central, 0); u32(central, crc); u32(central, data.size()); u32(central, data.size());
        u16(central, static_cast<unsigned>(name.size())); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central += name;
    }
    const unsigned long central_offset = out.size();
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
    u16(out, static_cast<unsigned>(entries.size())); u16(out, static_cast<unsigned>(entries.size()));
    u32(out, central.size()); u32(out, central_offset); u16(out, 0);
    write_file(path, out);
}
// clang-format on

TEST(Extraction, FormatByFirstBytesAndToolFailuresAreErrors) {
    TempDir dir;
    fs::create_directories(dir / "src" / "role");
    write_file(dir / "src" / "role" / "new.txt", "new");
    fs::rename(pack(dir / "real.zip", {dir / "src" / "role"}), dir / "zip-named.7z");
    fs::rename(pack(dir / "real.7z", {dir / "src" / "role"}), dir / "7z-named.zip");
    write_file(dir / "text.zip", "just text");
    write_file(dir / "empty.7z", "");
    write_file(dir / "short.7z", "7z");
    write_file(dir / "damaged.7z", std::string("7z\xbc\xaf\x27\x1c", 6) + std::string(200, 'x'));
    struct Case {
        std::string archive;
        std::string error;  // empty: unpacked
    };
    for (const auto& c :
         {Case{"zip-named.7z", ""}, Case{"7z-named.zip", ""}, Case{"text.zip", "Unknown file format."},
          Case{"empty.7z", "failed to fill whole buffer"}, Case{"short.7z", "failed to fill whole buffer"},
          Case{"damaged.7z", "exec 7z error, error code Some(2)"},
          Case{"missing.7z", "No such file or directory (os error 2)"}}) {
        const fs::path target = dir / ("out-" + c.archive);
        fs::create_directories(target / "role");
        write_file(target / "role" / "new.txt", "old");
        write_file(target / "role" / "kept.txt", "kept");
        auto result = oi::install::extract_with_progress((dir / c.archive).string(), target.string());
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.archive << ": " << result.error().message;
            EXPECT_EQ(read_file(target / "role" / "new.txt"), "new") << c.archive;
        } else {
            ASSERT_FALSE(result) << c.archive;
            EXPECT_EQ(result.error().message, c.error) << c.archive;
            EXPECT_EQ(read_file(target / "role" / "new.txt"), "old") << c.archive;
        }
        EXPECT_EQ(read_file(target / "role" / "kept.txt"), "kept") << c.archive;
    }
}

TEST(Extraction, EntriesNeverLandOutsideTheTarget) {
    TempDir dir;
    const fs::path target = dir / "deep" / "target";
    fs::create_directories(target);
    write_raw_zip(dir / "evil.zip", {{"../escape.txt", "a"},
                                     {"../../escape2.txt", "b"},
                                     {"/abs-escape.txt", "c"},
                                     {"sub/../../escape3.txt", "d"},
                                     {"ok.txt", "e"}});
    (void)oi::install::extract_with_progress((dir / "evil.zip").string(), target.string());
    std::vector<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && !entry.path().string().starts_with(target.string()) &&
            entry.path() != dir / "evil.zip")
            outside.push_back(entry.path().string());
    EXPECT_THAT(outside, ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists("/abs-escape.txt"));
    EXPECT_EQ(read_file(target / "ok.txt"), "e");
}

// Support archives in the layout the feed delivers: "core" holds a core/ folder, "node_modules"
// a node_modules.asar_tmp file.
struct SupportFixture {
    TempDir dir;
    fs::path install = dir / "install";
    LocalComponent core, modules;

    SupportFixture(std::uint64_t core_size = 30, std::uint64_t modules_size = 10) {
        fs::create_directories(dir / "src" / "core");
        write_file(dir / "src" / "core" / "lib.txt", "core v2");
        write_file(dir / "src" / "node_modules.asar_tmp", "asar v2");
        fs::create_directories(install / "core");
        write_file(install / "core" / "stale.txt", "from v1");
        core = {"core", "2", core_size, "", pack(dir / "core.7z", {dir / "src" / "core"}).string()};
        modules = {"node_modules", "2", modules_size, "",
                   pack(dir / "modules.zip", {dir / "src" / "node_modules.asar_tmp"}).string()};
    }
    oi::install::InstallPaths paths() const {
        return {dir.path(), install, dir / "componments.json", dir / "Applications" / "Demo.app"};
    }
};

// What install_components reported, one entry per call: role, percent, total.
struct ProgressLog {
    std::vector<std::tuple<std::string, double, std::uint64_t>> calls;
    oi::install::InstallProgress callback() {
        return [this](const std::string& role, double percent, std::uint64_t total) {
            calls.emplace_back(role, percent, total);
        };
    }
};

TEST(InstallComponents, ReplacesEachRoleReportsProgressAndRenamesTheAsar) {
    SupportFixture f;
    ProgressLog progress;
    oi::test::LogCapture logs;
    auto transaction = oi::install::InstallTransaction::begin(f.paths()).value();
    ASSERT_TRUE(transaction.install_components({f.core, f.modules}, progress.callback()));
    // Until the commit the archives stay, for a Retry should a later step fail.
    EXPECT_TRUE(fs::exists(*f.core.path));
    EXPECT_TRUE(fs::exists(*f.modules.path));
    ASSERT_TRUE(transaction.commit());
    EXPECT_EQ(read_file(f.install / "core" / "lib.txt"), "core v2");
    EXPECT_FALSE(fs::exists(f.install / "core" / "stale.txt"));
    EXPECT_EQ(read_file(f.install / "node_modules.asar"), "asar v2");
    EXPECT_FALSE(fs::exists(f.install / "node_modules.asar_tmp"));
    EXPECT_FALSE(fs::exists(*f.core.path));
    EXPECT_FALSE(fs::exists(*f.modules.path));
    using Call = std::tuple<std::string, double, std::uint64_t>;
    EXPECT_THAT(progress.calls, ::testing::ElementsAre(Call{"core", 0.0, 40}, Call{"node_modules", 67.5, 40}));
    EXPECT_EQ(logs.messages("online_installer"),
              (std::vector<std::string>{
                  "removing old component dir: core",
                  "Extracting file: " + *f.core.path + " to \"" + f.install.string() + "\"", "Extracted file",
                  "Extracting file: " + *f.modules.path + " to \"" + f.install.string() + "\"", "Extracted file",
                  "rename node_modules.asar_tmp to node_modules.asar", "Removed zip file", "Removed zip file"}));
}

TEST(InstallComponents, StopsAtTheFirstBadArchiveAndKeepsEveryArchive) {
    SupportFixture f(0, 0);
    write_file(*f.modules.path, "not an archive");
    ProgressLog progress;
    {
        auto transaction = oi::install::InstallTransaction::begin(f.paths()).value();
        auto result = transaction.install_components({f.core, f.modules}, progress.callback());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Unknown file format.");
        EXPECT_EQ(result.error().kind, oi::ErrorKind::archive);
    }
    // Rolled back: the first component's old copy is in place again, and nothing else is left.
    EXPECT_EQ(read_file(f.install / "core" / "stale.txt"), "from v1");
    EXPECT_FALSE(fs::exists(f.install / "core" / "lib.txt"));
    EXPECT_FALSE(fs::exists(f.dir / oi::install::kTransactionDirName));
    // The one that unpacked stays for the Retry as well as the one that did not.
    EXPECT_TRUE(fs::exists(*f.core.path));
    EXPECT_TRUE(fs::exists(*f.modules.path));
    // All sizes 0: no finite share (the event then carries null).
    ASSERT_EQ(progress.calls.size(), 2u);
    EXPECT_TRUE(std::isnan(std::get<1>(progress.calls[0])));
    EXPECT_EQ(std::get<2>(progress.calls[0]), 0u);
    EXPECT_TRUE(oi::install::InstallTransaction::begin(f.paths()).value().install_components({}, progress.callback()));
    EXPECT_EQ(progress.calls.size(), 2u);
}

// A top-level entry that is a folder in one version and a file or a link in the other is set
// aside and put back like any other, both ways; and swapped in for good by a commit.
TEST(InstallTransaction, EntriesThatChangeTheirTypeRollBackAndCommit) {
    enum class Kind { folder, file, link };
    const char* kind_names[] = {"a folder", "a file", "a link"};
    auto make = [](const fs::path& path, Kind kind, const std::string& text) {
        if (kind == Kind::folder) {
            fs::create_directories(path);
            write_file(path / "inside.txt", text);
        } else if (kind == Kind::file) {
            write_file(path, text);
        } else {
            fs::create_symlink("target-" + text, path);
        }
    };
    auto describe = [](const fs::path& path) -> std::string {
        const auto status = fs::symlink_status(path);
        if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
        if (fs::is_directory(status)) return "folder with " + read_file(path / "inside.txt");
        if (fs::exists(status)) return "file with " + read_file(path);
        return "nothing";
    };
    for (const Kind old_kind : {Kind::folder, Kind::file, Kind::link}) {
        for (const Kind new_kind : {Kind::folder, Kind::file, Kind::link}) {
            if (old_kind == new_kind) continue;
            for (const bool commit : {false, true}) {
                SCOPED_TRACE(std::string(kind_names[static_cast<int>(old_kind)]) + " becomes " +
                             kind_names[static_cast<int>(new_kind)] + (commit ? ", committed" : ", rolled back"));
                TempDir dir;
                const fs::path install = dir / "install";
                fs::create_directories(install / "core");
                make(install / "extra", old_kind, "old");
                const std::string old_state = describe(install / "extra");
                fs::create_directories(dir / "src" / "core");
                write_file(dir / "src" / "core" / "lib.txt", "core v2");
                make(dir / "src" / "extra", new_kind, "new");
                const std::string new_state = describe(dir / "src" / "extra");
                auto packed =
                    oi::install::run_seven_zip({"a", "-snl", "-bso0", "-bsp0", (dir / "core.7z").string(),
                                                (dir / "src" / "core").string(), (dir / "src" / "extra").string()});
                ASSERT_TRUE(packed && packed->exit_code == 0);
                const oi::install::InstallPaths paths{dir.path(), install, dir / "componments.json",
                                                      dir / "Applications" / "Demo.app"};
                {
                    auto transaction = oi::install::InstallTransaction::begin(paths).value();
                    ASSERT_TRUE(
                        transaction.install_components({{"core", "2", 1, "", (dir / "core.7z").string()}}, nullptr));
                    EXPECT_EQ(describe(install / "extra"), new_state);
                    if (commit) {
                        ASSERT_TRUE(transaction.commit());
                    }
                }
                EXPECT_EQ(describe(install / "extra"), commit ? new_state : old_state);
                EXPECT_EQ(fs::exists(install / "core" / "lib.txt"), commit);
                EXPECT_FALSE(fs::exists(dir / oi::install::kTransactionDirName));
            }
        }
    }
}

struct BundleFixture {
    TempDir home;
    oi::test::ScopedEnv env{"HOME", home.path().c_str()};
    fs::path apps = home / "Applications";
    fs::path bundle = apps / "Demo App.app";
    fs::path archive;

    BundleFixture() {
        fs::create_directories(home / "src" / "Demo App.app" / "Contents");
        write_file(home / "src" / "Demo App.app" / "Contents" / "version", "new");
        archive = pack(home / "cache" / "demo.7z", {home / "src" / "Demo App.app"});
        fs::create_directories(bundle / "Contents" / "locked");
        write_file(bundle / "Contents" / "version", "old");
        write_file(bundle / "Contents" / "locked" / "file", "old");
    }
    std::vector<LocalComponent> components() const {
        return {{"core", "1", 1, "", "/elsewhere"}, {"installer", "1", 1, "", archive.string()}};
    }
    oi::install::InstallPaths paths() const {
        const fs::path data_root = home / "Library" / "Application Support" / "Demo App";
        fs::create_directories(data_root);
        return {data_root, data_root / "com.demo", data_root / "componments.json", bundle};
    }
    // The bundle step of one install phase, committed when it succeeded.
    oi::Status install(const std::vector<LocalComponent>& with) const {
        OI_TRY(transaction, oi::install::InstallTransaction::begin(paths()));
        if (auto installed = transaction->install_application(with); !installed) return installed;
        return transaction->commit();
    }
    // Nothing but the bundle may be left in the Applications folder: no staging, no old copy.
    std::vector<std::string> apps_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(apps)) names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST(InstallApplication, ReplacesTheBundleOnlyAfterASuccessfulUnpack) {
    {
        BundleFixture f;
        oi::test::LogCapture logs;
        ASSERT_TRUE(f.install(f.components()));
        EXPECT_EQ(read_file(f.bundle / "Contents" / "version"), "new");
        EXPECT_FALSE(fs::exists(f.bundle / "Contents" / "locked"));
        EXPECT_FALSE(fs::exists(f.archive));
        EXPECT_THAT(f.apps_entries(), ::testing::ElementsAre("Demo App.app"));
        EXPECT_TRUE(logs.contains("[INFO][online_installer] run installer: [\"x\", \"-y\", \"" + f.archive.string() +
                                  "\", \"-o"));
        EXPECT_TRUE(logs.contains("[INFO][online_installer] command exit status Some(0)"));
        EXPECT_TRUE(logs.contains("[INFO][online_installer] installer completed"));
    }
    {
        BundleFixture f;
        write_file(f.archive, std::string("7z\xbc\xaf\x27\x1c", 6) + std::string(100, 'x'));
        oi::test::LogCapture logs;
        auto result = f.install(f.components());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "exec 7z error, error code Some(2)");
        EXPECT_EQ(result.error().kind, oi::ErrorKind::archive);
        EXPECT_EQ(read_file(f.bundle / "Contents" / "version"), "old");
        EXPECT_TRUE(fs::exists(f.archive));
        EXPECT_THAT(f.apps_entries(), ::testing::ElementsAre("Demo App.app"));
        EXPECT_TRUE(logs.contains("[ERROR][online_installer] Failed to run installer"));
    }
    {
        BundleFixture f;
        auto result = f.install({{"core", "1", 1, "", "/x"}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Failed to run installer");
    }
}

// The old bundle holds a folder the user may not change, so only the administrator can delete
// it. Runs in a child process that drops to an unprivileged user when the tests run as root; a
// fake pkexec first on PATH records its arguments and answers as told. When it answers yes, this
// process plays the administrator and carries the command out with its own rights.
std::string run_with_locked_old_bundle(BundleFixture& f, const std::string& answer, std::string& pkexec_args) {
    const fs::path bin = f.home / "bin";
    fs::create_directories(bin);
    write_file(bin / "pkexec",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/pkexec.args\"\n"
               "if [ \"$OI_ANSWER\" = yes ]; then\n"
               "  : > \"$HOME/pkexec.request\"\n"
               "  while [ ! -f \"$HOME/pkexec.done\" ]; do sleep 0.01; done\n"
               "  rm -f \"$HOME/pkexec.done\"; exit 0\nfi\n"
               "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
    fs::permissions(bin / "pkexec", fs::perms::all);
    const bool root = ::geteuid() == 0;
    const uid_t nobody = 65534;
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(f.home.path()))
            if (::lchown(entry.path().c_str(), nobody, nobody) != 0) ADD_FAILURE() << entry.path();
        ::chown(f.home.path().c_str(), nobody, nobody);
        ::chown((f.bundle / "Contents" / "locked").c_str(), 0, 0);
        ::chown((f.bundle / "Contents" / "locked" / "file").c_str(), 0, 0);
    } else {
        fs::permissions(f.bundle / "Contents" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) _exit(3);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("OI_ANSWER", answer.c_str(), 1);
        auto result = f.install(f.components());
        const std::string text = result ? "ok" : result.error().message;
        if (::write(pipe_fds[1], text.data(), text.size()) < 0) _exit(4);
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::atomic<bool> child_done{false};
    std::thread administrator([&] {
        while (!child_done) {
            if (!fs::exists(f.home / "pkexec.request")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            fs::remove(f.home / "pkexec.request");
            std::vector<std::string> words;
            std::istringstream lines(read_file(f.home / "pkexec.args"));
            for (std::string line; std::getline(lines, line);) words.push_back(line);
            // Playing the administrator: what the command did or failed to do is on disk, where
            // the installer looks, as after a real administrator's run.
            if (!root) (void)oi::run_process("chmod", {"-R", "u+w", words.back()});
            const std::string program = words.front();
            words.erase(words.begin());
            (void)oi::run_process(program, words);
            write_file(f.home / "pkexec.done", "");
        }
    });
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    child_done = true;
    administrator.join();
    std::error_code ignored;
    fs::permissions(f.bundle / "Contents" / "locked", fs::perms::owner_all, fs::perm_options::add, ignored);
    if (fs::exists(f.home / "pkexec.args")) pkexec_args = read_file(f.home / "pkexec.args");
    return text;
}

TEST(InstallApplication, AnOldBundleTheUserCannotDeleteNeedsTheAdministrator) {
    {
        BundleFixture f;
        std::string args;
        EXPECT_EQ(run_with_locked_old_bundle(f, "yes", args), "ok");
        EXPECT_EQ(read_file(f.bundle / "Contents" / "version"), "new");
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args, "rm\n-rf\n" + f.apps.string() + "/.Demo App.app.previous\n");
        EXPECT_THAT(f.apps_entries(), ::testing::ElementsAre("Demo App.app"));
    }
    {
        BundleFixture f;
        std::string args;
        EXPECT_THAT(run_with_locked_old_bundle(f, "cancel", args), HasSubstr("Request dismissed"));
        // A refused dialog leaves the application the user had, and nothing else.
        EXPECT_EQ(read_file(f.bundle / "Contents" / "version"), "old");
        EXPECT_TRUE(fs::exists(f.bundle / "Contents" / "locked" / "file"));
        EXPECT_THAT(f.apps_entries(), ::testing::ElementsAre("Demo App.app"));
        EXPECT_TRUE(fs::exists(f.archive));
    }
}

}  // namespace
