#include <cstdio>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/process_args.h"
#include "core/product.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    oi::set_process_args(args);
    auto log_file = oi::app::setup_logging(oi::log::threshold_from_args(args));
    if (!log_file) {
        std::fprintf(stderr, "error while running %s: failed to set up logging: %s\n", oi::product::kInstallerName,
                     log_file.error().message.c_str());
        return 2;
    }
    oi::log::app().info("{} {} started, log file {}", oi::product::kInstallerName, oi::product::kInstallerVersion,
                        log_file->string());
    oi::log::app().debug("debug logging is on");
    // The install run is not part of this build yet; starting is all the program does so far.
    std::fprintf(stderr, "online-installer: the install run is not available in this build yet\n");
    return 2;
}
