#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/headless.h"
#include "core/process.h"
#include "core/process_args.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    oi::set_process_args(args);
    bool headless = false;
    for (const auto& arg : args) headless = headless || arg == "--headless";
    if (!headless) {
        std::fprintf(stderr,
                     "online-installer: the installer window is not part of this build yet; "
                     "run with --headless for an unattended install\n");
        return 2;
    }
    // The bug report configuration may still be under way on a thread of its own; nothing it
    // does matters once the outcome is known, so the process ends without waiting for it.
    oi::exit_process(oi::app::run_headless(args));
}
