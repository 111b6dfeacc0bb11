// Serves the files of one folder on a loopback port, with byte ranges, for the demo install.
// Prints "port N" once listening and serves until it receives SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "support/fixture_server.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    oi::test::FixtureServer server;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.is_regular_file())
            server.serve_file("/" + entry.path().filename().string(), oi::test::read_file(entry.path()));
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
