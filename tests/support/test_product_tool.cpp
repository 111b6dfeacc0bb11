// The test product for the tests and scripts that are not C++ (the GUI harness, the demo): the
// same definition the C++ tests use, written into folders, with what the caller needs as JSON.
//
//   test_product profile                       the product's names and the log file's place
//   test_product stand-ins BIN [KIND]          the opener and privileged runner stand-ins in BIN
//                                              (KIND: recording, the default, or demo)
//   test_product release FOLDER [--core-padding N] [--core-format 7z|zip]
//                                              the standard release: archives and latest-mac.yml
//   test_product demo-release FOLDER           the demo's release: archives and latest-mac.yml
//   test_product demo-archives FOLDER          the demo's archives alone, for the release tool to
//                                              write the feed: {version, bundle, components}
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_product.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using oi::test::product;

int usage() {
    std::fprintf(stderr,
                 "usage: test_product profile | stand-ins BIN [recording|demo] | release FOLDER [--core-padding N] "
                 "[--core-format 7z|zip] | demo-release FOLDER | demo-archives FOLDER\n");
    return 2;
}

nlohmann::json files_of(const fs::path& folder) {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) files["/" + entry.path().filename().string()] = entry.path().string();
    return files;
}

int run(const std::vector<std::string_view>& args) {
    if (args.empty()) return usage();
    const std::string_view command = args[0];
    if (command == "profile" && args.size() == 1) {
        nlohmann::json out = product().to_json();
        out["logFile"] = product().log_file("").relative_path().string();
        out["installArgs"] = product().install_args("");
        std::cout << out.dump() << "\n";
        return 0;
    }
    if (command == "stand-ins" && (args.size() == 2 || args.size() == 3)) {
        const std::string_view kind = args.size() == 3 ? args[2] : "recording";
        if (kind != "recording" && kind != "demo") return usage();
        oi::test::write_stand_ins(fs::path(args[1]),
                                  kind == "demo" ? oi::test::StandIns::demo : oi::test::StandIns::recording);
        return 0;
    }
    if (command == "release" && args.size() >= 2) {
        oi::test::ProductRelease release;
        for (std::size_t i = 2; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) return usage();
            if (args[i] == "--core-padding")
                release.core_padding = std::stoull(std::string(args[i + 1]));
            else if (args[i] == "--core-format" && (args[i + 1] == "7z" || args[i + 1] == "zip"))
                release.core_format = args[i + 1];
            else
                return usage();
        }
        const fs::path folder = fs::absolute(fs::path(args[1]));
        oi::test::TempDir sources;
        release.build(sources.path(), folder);
        const fs::path core = release.core_archive(folder);
        oi::test::write_file(folder / "latest-mac.yml", release.feed(folder, oi::test::md5_of_file(core)).yaml());
        std::cout << nlohmann::json{{"feed", "/latest-mac.yml"}, {"files", files_of(folder)}}.dump() << "\n";
        return 0;
    }
    if (command == "demo-release" && args.size() == 2) {
        const fs::path folder = fs::absolute(fs::path(args[1]));
        oi::test::write_demo_release(folder);
        std::cout << nlohmann::json{{"feed", "/latest-mac.yml"}, {"files", files_of(folder)}}.dump() << "\n";
        return 0;
    }
    if (command == "demo-archives" && args.size() == 2) {
        const auto archives = oi::test::write_demo_archives(fs::absolute(fs::path(args[1])));
        nlohmann::json components = nlohmann::json::array();
        for (const auto& [role, file] : archives.components)
            components.push_back({{"role", role}, {"version", archives.version}, {"file", file.string()}});
        std::cout << nlohmann::json{{"version", archives.version},
                                    {"bundle", archives.bundle.string()},
                                    {"components", components}}
                         .dump()
                  << "\n";
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "test_product: %s\n", failure.what());
        return 1;
    }
}
