// Downloads one URL the way the installer fetches a component (size request, then up to four
// concurrent ranges) and prints the seconds it took, for bench/download.sh.
#include <chrono>
#include <cstdio>

#include "core/log.h"
#include "core/task.h"
#include "transfer/acquire.h"
#include "transfer/download.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL DIR\n", argv[0]);
        return 2;
    }
    // Standard output carries the result line only.
    oi::log::set_outputs({}, oi::log::Level::err);
    auto client = oi::net::create_http_client(oi::transfer::kComponentTimeout);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 1;
    }
    auto [sender, receiver] = oi::make_channel<oi::transfer::ProgressMessage>(oi::transfer::kChannelCapacity);
    const auto start = std::chrono::steady_clock::now();
    auto task = oi::spawn([&, s = std::move(sender)]() mutable {
        return oi::transfer::download_file("bench", argv[1], argv[2], *client, {}, std::move(s));
    });
    std::uint64_t last = 0;
    while (auto message = receiver.recv()) last = message->second;
    auto result = task.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !*result) {
        std::fprintf(stderr, "download failed: %s\n",
                     result ? result->error().message.c_str() : result.error().message.c_str());
        return 1;
    }
    std::printf("%.3f %llu %s\n", seconds, static_cast<unsigned long long>(last), (*result)->c_str());
    return 0;
}
