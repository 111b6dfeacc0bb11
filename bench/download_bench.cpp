// Downloads one URL the way the installer fetches a component (size request, then up to four
// concurrent ranges) and prints the seconds it took, for bench/download.sh. With "md5" it also
// hashes the file as the installer verifies a component, and the line ends with the digest, for
// bench/wan.sh, which times the whole command against a download followed by md5sum.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/log_outputs.h"
#include "core/task.h"
#include "transfer/acquire.h"
#include "transfer/download.h"

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || (argc == 4 && std::strcmp(argv[3], "md5") != 0)) {
        std::fprintf(stderr, "usage: %s URL DIR [md5]\n", argv[0]);
        return 2;
    }
    const bool verify = argc == 4;
    // Standard output carries the result line only; OI_BENCH_LOG=1 shows the download's own
    // debug lines (each piece's start and end) on standard error, to see where the time goes.
    if (const char* verbose = std::getenv("OI_BENCH_LOG"); verbose != nullptr && std::strcmp(verbose, "1") == 0)
        oi::log::set_outputs({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, oi::log::Level::debug);
    else
        oi::log::set_outputs({}, oi::log::Level::err);
    auto client = oi::net::create_http_client(oi::net::proxy_variables(oi::process_environment()),
                                              oi::transfer::kTimeBounds.stall);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 1;
    }
    // OI_BENCH_PIECE_MIB tries another piece size than the product's.
    oi::transfer::PartPlan plan = oi::transfer::kPartPlan;
    if (const char* piece = std::getenv("OI_BENCH_PIECE_MIB"); piece != nullptr)
        plan.piece_size = std::strtoull(piece, nullptr, 10) * 1024 * 1024;
    auto [sender, receiver] = oi::make_channel<oi::transfer::ProgressMessage>(oi::transfer::kChannelCapacity);
    const auto start = std::chrono::steady_clock::now();
    auto task = oi::spawn([&, s = std::move(sender)]() mutable -> oi::Result<oi::transfer::DownloadedFile> {
        if (!verify) {
            auto path = oi::transfer::download_file("bench", argv[1], argv[2], *client, {}, std::move(s), plan);
            if (!path) return oi::fail(path.error());
            oi::transfer::DownloadedFile file;
            file.path = *path;
            return file;
        }
        return oi::transfer::download_file_verified("bench", argv[1], argv[2], *client, {}, std::move(s),
                                                    oi::transfer::DigestKind::md5_hex, plan);
    });
    std::uint64_t last = 0;
    while (auto message = receiver.recv()) last = message->second;
    auto result = task.join();
    if (!result || !*result) {
        std::fprintf(stderr, "download failed: %s\n",
                     result ? result->error().message.c_str() : result.error().message.c_str());
        return 1;
    }
    oi::transfer::DownloadedFile& file = **result;
    // The installer reads the file again when the hashing could not follow the parts; so does this.
    if (verify && !file.digest) file.digest = oi::transfer::digest_like(file.path, std::string(32, '0'));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (verify) {
        std::printf("%.3f %llu %s %s\n", seconds, static_cast<unsigned long long>(last), file.path.c_str(),
                    file.digest->c_str());
    } else {
        std::printf("%.3f %llu %s\n", seconds, static_cast<unsigned long long>(last), file.path.c_str());
    }
    return 0;
}
