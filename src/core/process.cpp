#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "os/calls.h"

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

// The program's path: as given when it holds a slash, otherwise the first executable of that name
// on PATH. Looked up before the fork, so the child only calls what is safe after a fork.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string candidate(dirs.substr(0, colon));
        candidate += (candidate.empty() ? "" : "/") + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return program;
        dirs.remove_prefix(colon + 1);
    }
}

// Starts the child with its output on the two pipes and no input. The child is bound to this
// process, so a tool never outlives an installer that was killed (kill -9 included) and never
// writes on into a folder the next run installs into. Called under children_mutex, as every pipe
// of ours is made: where the system cannot make a pipe closed on exec in one step, no fork of
// ours comes in between. Returns 0, or the errno of what failed (an exec failure travels back
// through a pipe).
// A bounded child (limits given) leads a process group of its own, so what it starts ends with it,
// and gets its CPU limit before exec (setrlimit is a plain system call, safe after a fork).
int spawn_child(const std::string& program, const std::vector<char*>& argv, int out_fd, int err_fd, pid_t& pid,
                const ProcessLimits* limits) {
    const std::string path = resolve_program(program);
    int report[2];
    if (const int error = os::make_cloexec_pipe(report); error != 0) return error;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (limits != nullptr) {
            ::setpgid(0, 0);
            // A mask inherited from the forking thread would hold back the CPU limit's SIGXCPU.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (limits->cpu_seconds > 0) {
                const rlimit cpu{limits->cpu_seconds, limits->cpu_seconds + 1};
                ::setrlimit(RLIMIT_CPU, &cpu);
            }
        }
        if (!os::bind_child_to_parent(parent)) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_fd, STDERR_FILENO) < 0) {
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::execve(path.c_str(), argv.data(), environ);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    os::adopt_child(pid);
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    return 0;
}

void end_lines(std::string& text) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
}

}  // namespace

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args) {
    auto result = run_limited_process(program, args, ProcessLimits{});
    if (!result) return fail(std::move(result.error()));
    return std::move(result->process);
}

Result<LimitedProcessResult> run_limited_process(const std::string& program, const std::vector<std::string>& args,
                                                 const ProcessLimits& limits) {
    const bool bounded =
        limits.wall.count() > 0 || limits.output_bytes > 0 || limits.resident_bytes > 0 || limits.cpu_seconds > 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    Pipe out, err;
    pid_t pid = 0;
    int spawned = 0;
    {
        // Registered under the lock so that a kill request never misses a child just started.
        std::lock_guard lock(children_mutex);
        int fds[2];
        if (const int error = os::make_cloexec_pipe(fds); error != 0) return fail(Error::from_errno(error));
        out.read = fds[0];
        out.write = fds[1];
        if (const int error = os::make_cloexec_pipe(fds); error != 0) return fail(Error::from_errno(error));
        err.read = fds[0];
        err.write = fds[1];
        spawned = spawn_child(program, argv, out.write, err.write, pid, bounded ? &limits : nullptr);
        if (spawned == 0) children.insert(pid);
    }
    if (spawned != 0) return fail(Error::from_errno(spawned, ErrorKind::process));
    ::close(out.write);
    out.write = -1;
    ::close(err.write);
    err.write = -1;

    LimitedProcessResult limited;
    ProcessResult& result = limited.process;
    pollfd polls[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    int open_streams = 2;
    char buffer[16384];
    const auto over = [&](LimitHit hit) {
        limited.hit = hit;
        ::kill(-pid, SIGKILL);
        os::kill_child(pid);
    };
    std::uint64_t sampled_peak = 0;
    while (open_streams > 0 && limited.hit == LimitHit::none) {
        int wait_ms = -1;
        if (limits.wall.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + limits.wall -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                over(LimitHit::wall);
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (limits.resident_bytes > 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
        const int ready = ::poll(polls, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (limits.resident_bytes > 0) {
            const std::uint64_t resident = os::resident_bytes(pid);
            sampled_peak = std::max(sampled_peak, resident);
            if (resident > limits.resident_bytes) {
                over(LimitHit::memory);
                break;
            }
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            ssize_t count = ::read(polls[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                std::string& sink = *sinks[i];
                if (limits.output_bytes > 0 && sink.size() + static_cast<std::size_t>(count) > limits.output_bytes) {
                    // Standard error is kept to the bound and otherwise drained; standard output
                    // past it ends the child.
                    sink.append(buffer, limits.output_bytes - sink.size());
                    if (i == 0) {
                        over(LimitHit::output);
                        break;
                    }
                } else {
                    sink.append(buffer, static_cast<std::size_t>(count));
                }
            } else if (count == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(children_mutex);
        children.erase(pid);
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) limited.signal = WTERMSIG(status);
    // The kernel's high-water mark lags its current count by a few pages: a child ended for
    // passing its bound is said to have passed it.
    limited.peak_resident_bytes = std::max(os::peak_resident_bytes(usage), sampled_peak);
    if (limited.hit == LimitHit::none) {
        end_lines(result.standard_output);
        end_lines(result.standard_error);
    }
    return limited;
}

void kill_running_children() {
    std::lock_guard lock(children_mutex);
    for (pid_t pid : children) os::kill_child(pid);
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
