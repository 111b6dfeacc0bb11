/*
 * Checks what a child started through run_process shares with its parent: which pipe descriptors
 * it can see, and whether it ends when the parent is killed. The second check needs a parent that
 * can be killed, so the test forks and re-executes its own binary, filtered to the helper test. An
 * environment variable hands the scratch folder to the helper, and the tool's pid comes back in a
 * file in that folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.h"
#include "os/calls.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperFolder = "OI_CHILD_PROCESS_HELPER_FOLDER";

// Whether process `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may hold a ')' itself, so the last one ends it.
    // The state letter follows one space later: in "42 (a) b) Z 1" the search lands just before "
    // Z".
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, PipesStayOutOfTheChildren) {
    int fds[2];
    ASSERT_EQ(oi::os::make_cloexec_pipe(fds), 0);
    for (const int fd : fds) {
        auto result = oi::run_process(
            "sh", {"-c", "if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi", "sh", std::to_string(fd)});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->standard_output, "closed\n") << "fd " << fd;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// Runs only inside the process that the next test starts: an installer stand-in that starts a tool
// and waits for it.
TEST(ChildProcessHelper, StartsAToolAndWaits) {
    const char* folder = std::getenv(kHelperFolder);
    // An ordinary run of the whole suite has no folder set, so the helper skips instead of
    // sleeping for ten minutes.
    if (folder == nullptr) GTEST_SKIP() << "runs as the helper of ChildProcess.ToolEndsWithAKilledParent";
    (void)oi::run_process(
        "sh", {"-c", "echo $$ > \"$1/tool.tmp\" && mv \"$1/tool.tmp\" \"$1/tool\" && exec sleep 600", "sh", folder});
}

TEST(ChildProcess, ToolEndsWithAKilledParent) {
    const oi::test::TempDir dir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    const std::string folder = dir.path().string();
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        ::setenv(kHelperFolder, folder.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=ChildProcessHelper.StartsAToolAndWaits",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path pid_file = dir.path() / "tool";
    // The shell writes its pid under another name and renames it, so a file that exists is
    // complete. Its exec keeps the pid, which therefore names the sleep.
    const bool started = oi::test::wait_until([&] { return fs::exists(pid_file); });
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    // Asserted only after the kill and the wait, so a failure leaves no helper behind.
    ASSERT_TRUE(started) << "the helper never started its tool";
    const pid_t tool = std::stoi(oi::test::read_file(pid_file));
    const bool tool_ended = oi::test::wait_until([&] { return ended(tool); });
    if (!tool_ended) ::kill(tool, SIGKILL);
    EXPECT_TRUE(tool_ended) << "the tool outlived the process that started it";
}

}  // namespace
