#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

extern char** environ;

namespace oi {

namespace {

std::mutex children_mutex;
std::set<pid_t> children;

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

void end_lines(std::string& text) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
}

}  // namespace

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args) {
    Pipe out, err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    out.read = fds[0];
    out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    err.read = fds[0];
    err.write = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = 0;
    {
        // Registered under the lock so that a kill request never misses a child just started.
        std::lock_guard lock(children_mutex);
        spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        if (spawned == 0) children.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail(Error::from_errno(spawned, ErrorKind::process));
    ::close(out.write);
    out.write = -1;
    ::close(err.write);
    err.write = -1;

    ProcessResult result;
    pollfd polls[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    int open_streams = 2;
    char buffer[16384];
    while (open_streams > 0) {
        if (::poll(polls, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            ssize_t count = ::read(polls[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(children_mutex);
        children.erase(pid);
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    end_lines(result.standard_output);
    end_lines(result.standard_error);
    return result;
}

void kill_running_children() {
    std::lock_guard lock(children_mutex);
    for (pid_t pid : children) ::kill(pid, SIGKILL);
}

void exit_process(int status) {
    kill_running_children();
    std::fflush(nullptr);
    std::_Exit(status);
}

std::string exit_code_text(const std::optional<int>& code) {
    return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace oi
