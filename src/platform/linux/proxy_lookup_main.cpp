// The system proxy lookup as a program of its own, shipped beside the installer: the installer
// runs each lookup (libproxy with its settings, PAC file and script engine) in a bounded child,
// and this one links libproxy and little else, so it starts in a few hundredths of a second where
// the installer, with its window's libraries, takes several tenths.
//
//   online-installer-proxy-lookup --proxy-lookup URL
#include <cstdio>
#include <string>
#include <vector>

#include "core/environment.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 3)
        if (const auto status = oi::platform::proxy_lookup_hook(args, oi::process_environment())) return *status;
    std::fprintf(stderr, "usage: %s --proxy-lookup URL\n", argc > 0 ? argv[0] : "online-installer-proxy-lookup");
    return 2;
}
