// The product every test level installs, defined once: who it is (the profile the installer is
// built with), the sandbox a run gets (HOME with stand-ins for the opener and the privileged
// runner first on PATH), and its releases (components packed with the shipped 7z tool, with real
// digests, and the feed naming them). The GUI harness and the demo reach the same definition
// through the test_product tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace oi::test {

// Who the product is and where a run with HOME at `home` puts its things.
struct ProductProfile {
    std::string name;
    std::string app_id;
    std::string business;
    std::string product;
    std::string brand;

    std::string bundle_name() const { return name + ".app"; }
    std::string title() const { return name + " Installer"; }

    std::filesystem::path data_root(const std::filesystem::path& home) const;
    std::filesystem::path install_dir(const std::filesystem::path& home) const { return data_root(home) / app_id; }
    std::filesystem::path state_file(const std::filesystem::path& home) const {
        return data_root(home) / "componments.json";
    }
    std::filesystem::path applications(const std::filesystem::path& home) const { return home / "Applications"; }
    std::filesystem::path bundle(const std::filesystem::path& home) const { return applications(home) / bundle_name(); }
    std::filesystem::path log_file(const std::filesystem::path& home) const;

    // The install command's arguments for this product and `feed_url`.
    nlohmann::json install_args(const std::string& feed_url) const;
    nlohmann::json to_json() const;
};

// The profile the installer is built with (read from the checked-in product profile).
const ProductProfile& product();

// The stand-ins for the tools the installer calls, so nothing outside the sandbox is touched.
enum class StandIns {
    // The opener appends its arguments to $HOME/opened; the privileged runner refuses.
    recording,
    // The opener does nothing; the privileged runner answers what $OI_WORK/pkexec-answer says:
    // "yes" runs the command with the caller's rights, "handoff" leaves $OI_WORK/pkexec.request
    // and waits for the test to carry it out, "elevate" leaves the request too and waits for
    // $OI_WORK/pkexec.status (with $OI_WORK/pkexec.stderr) from the test that runs it as root,
    // anything else is a dismissed request. Its arguments go to $OI_WORK/pkexec.args.
    scripted,
    // Both say on standard error what they would have done; the privileged runner refuses.
    demo,
};
void write_stand_ins(const std::filesystem::path& bin, StandIns kind);

// Digests as the feed spells them.
std::string md5_hex(std::string_view bytes);
std::string sha512_base64(std::string_view bytes);
std::string md5_of_file(const std::filesystem::path& file);
std::string sha512_of_file(const std::filesystem::path& file);

// The 7z tool the build ships beside every test program.
std::filesystem::path seven_zip();

// Packs `entries` (names below `folder`, stored under those names) into `archive` with the 7z
// tool; the type follows the archive's extension unless `options` name one. Throws on failure.
std::filesystem::path pack(const std::filesystem::path& archive, const std::filesystem::path& folder,
                           const std::vector<std::string>& entries, const std::vector<std::string>& options = {"-mx1"});

// A file of `size` bytes in which every 8-byte word holds its own offset, so a byte range
// written at the wrong place shows.
void write_pattern(const std::filesystem::path& path, std::uint64_t size);

// A release feed: the bundle archive under files, the support components under componments.
struct Feed {
    struct Entry {
        std::string role;  // empty for the bundle
        std::string version;
        std::string url;
        std::string digest;  // MD5 (components) or SHA-512 (bundle) as written; empty writes ''
        std::uint64_t size = 0;
    };
    std::string version;
    Entry bundle;
    std::vector<Entry> components;
    std::string extra_components;  // more componments entries, as YAML lines

    std::string yaml() const;
};

// The standard product's release: core (core/lib.txt "core 2", plus `core_padding` bytes of the
// position pattern in core/padding.bin, stored uncompressed so that enough padding makes a ranged
// download) and the bundle archive app.zip (<name>.app/Contents/version "new"), in version 2.0.0.
struct ProductRelease {
    std::uint64_t core_padding = 0;
    std::string core_format = "7z";  // the core archive is core.<format>, named /core.<format>

    std::filesystem::path core_archive(const std::filesystem::path& archives) const {
        return archives / ("core." + core_format);
    }
    static std::filesystem::path bundle_archive(const std::filesystem::path& archives) { return archives / "app.zip"; }
    // Packs the release from sources under `sources` into `archives`.
    void build(const std::filesystem::path& sources, const std::filesystem::path& archives) const;
    // The feed naming the archives in `archives`, with `core_md5` as the core's digest as written.
    Feed feed(const std::filesystem::path& archives, const std::string& core_md5) const;
};

// The demo product's archives in `folder`: a 7z core component, a 120 MiB media component (fetched
// in four byte ranges), a node_modules ZIP holding node_modules.asar_tmp and the bundle as a ZIP,
// all in version 3.2.0. Archives an earlier run left in `folder` are removed first.
struct DemoArchives {
    struct Component {
        std::string role;
        std::filesystem::path file;
    };
    std::string version;
    std::filesystem::path bundle;
    std::vector<Component> components;  // in feed order
};
DemoArchives write_demo_archives(const std::filesystem::path& folder);

// The demo product's release in `folder`: its archives with latest-mac.yml beside them.
void write_demo_release(const std::filesystem::path& folder);

}  // namespace oi::test
