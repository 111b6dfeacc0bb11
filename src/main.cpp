#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/plan.h"
#include "core/environment.h"
#include "core/process.h"
#include "platform/platform.h"
#include "shell/language.h"
#include "shell/window.h"

int main(int argc, char** argv) {
    // The proxy lookup's child is this executable run again: it must answer before anything
    // else (logging, the plan, a window) starts, and a normal run learns here that it may box its
    // lookups in such a child.
    if (const auto status =
            oi::platform::proxy_lookup_hook(std::vector<std::string>(argv, argv + argc), oi::process_environment()))
        return *status;
    // A standard descriptor that came closed would go to the next file opened, the log file, and
    // every line would reach that file twice.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // A reader of standard output that goes away must not end an install half-way; the failed
    // writes are reported on standard error and the log file goes on.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    // The command line and the environment are read here and nowhere else; the rest of the
    // installer gets what it needs from them through the plan.
    const oi::Environment env = oi::process_environment();
    oi::app::InstallPlan plan = oi::app::resolve_plan(args, env);
    bool headless = false;
    for (const auto& arg : args) headless = headless || arg == "--headless";
    // The bug report configuration may still be under way on a thread of its own; nothing it
    // does matters once the outcome is known, so the process ends without waiting for it.
    if (headless) oi::exit_process(oi::app::run_headless(args, std::move(plan)));
    return oi::shell::run_window(args, std::move(plan), oi::shell::user_language_tag(env));
}
