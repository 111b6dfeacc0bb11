// Serves the files of one folder on a loopback port, with byte ranges, for the demo install.
// Prints "port N" once listening and serves until it receives SIGTERM or SIGINT.
//
//   demo_server FOLDER [--paced]
//
// --paced sends each connection's bytes at about 5 MiB/s, as a fast home line would: on a loopback
// the demo's largest component would otherwise arrive within a second, before its view could be
// seen. Four ranges of it then take about six seconds.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/fixture_server.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    const bool paced = argc == 3 && std::strcmp(argv[2], "--paced") == 0;
    if (argc != 2 && !paced) {
        std::fprintf(stderr, "usage: %s FOLDER [--paced]\n", argv[0]);
        return 2;
    }
    oi::test::FileOptions options;
    if (paced) {
        options.piece_size = 256 * 1024;
        options.piece_delay = std::chrono::milliseconds(50);
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    oi::test::FixtureServer server;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.is_regular_file())
            server.serve_file("/" + entry.path().filename().string(), oi::test::read_file(entry.path()), options);
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
