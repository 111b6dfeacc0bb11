/*
 * Supplies the product data that installer tests and the demo work on. The profile parsed once by
 * product() names the bundle folder that is packed and the launcher inside it, while small shell
 * scripts take the place of xdg-open and pkexec. Source trees are written to disk and packed with
 * 7z, then the archives are hashed and measured into a Feed, which renders itself as YAML.
 * Archives must therefore exist before a feed is made: ProductRelease::build comes before
 * ProductRelease::feed, and write_demo_release calls write_demo_archives first.
 */
#include "support/test_product.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/process.h"
#include "support/test_support.h"

namespace oi::test {

namespace fs = std::filesystem;

fs::path ProductProfile::data_root(const fs::path& home) const {
    return home / "Library" / "Application Support" / name;
}

fs::path ProductProfile::log_file(const fs::path& home) const {
    return home / "Library" / "Logs" / (app_id + ".installer") / (title() + ".log");
}

nlohmann::json ProductProfile::install_args(const std::string& feed_url) const {
    return {{"name", name},         {"appId", app_id},    {"feedUrl", feed_url},
            {"business", business}, {"product", product}, {"brand", brand}};
}

// Differs from install_args in leaving out the feed URL and adding the two derived values, title
// and bundleName.
nlohmann::json ProductProfile::to_json() const {
    return {
        {"name", name},   {"title", title()},           {"appId", app_id}, {"business", business}, {"product", product},
        {"brand", brand}, {"bundleName", bundle_name()}};
}

// Parsing happens on the first call, and later calls return the same object. If the file cannot be
// parsed or a key is missing, the exception leaves the static uninitialised, so the next call
// tries again.
const ProductProfile& product() {
    // The installer is built from this file, so the tests follow a change of it.
    static const ProductProfile profile = [] {
        const auto info = nlohmann::json::parse(read_file(OI_PRODUCT_PROFILE_FILE)).at("appInfo");
        const auto text = [&](const char* key) { return info.at(key).get<std::string>(); };
        // The values are passed by position, so their order must match the one ProductProfile
        // expects. The fourth is read from the key "app".
        return ProductProfile{text("name"), text("appId"), text("business"), text("app"), text("brand")};
    }();
    return profile;
}

// The scripts bear the names of the real tools, so they take effect for a process whose PATH lists
// `bin` first.
void write_stand_ins(const fs::path& bin, StandIns kind) {
    fs::create_directories(bin);
    std::string opener, runner;
    switch (kind) {
        case StandIns::recording:
            opener = "#!/bin/sh\necho \"$@\" >> \"$HOME/opened\"\n";
            runner = "#!/bin/sh\necho refused >&2\nexit 126\n";
            break;
        case StandIns::scripted:
            opener = "#!/bin/sh\nexit 0\n";
            // The answer file is read afresh on each call; if it is missing or holds an unknown
            // word, the script falls through to the dismissal and exit 126. Arguments are saved
            // one per line before the answer is acted on, so they are complete once pkexec.request
            // appears. With "elevate" the script waits for pkexec.status alone, so pkexec.stderr
            // must be in place before it. With "handoff" it loops until it is killed.
            runner =
                "#!/bin/sh\nanswer=$(cat \"$OI_WORK/pkexec-answer\" 2>/dev/null)\n"
                "printf '%s\\n' \"$@\" > \"$OI_WORK/pkexec.args\"\n"
                "if [ \"$answer\" = yes ]; then exec \"$@\"; fi\n"
                // elevate: the test, running as root, runs the request and answers with its status.
                "if [ \"$answer\" = elevate ]; then : > \"$OI_WORK/pkexec.request\"; "
                "while [ ! -f \"$OI_WORK/pkexec.status\" ]; do sleep 0.02; done; "
                "cat \"$OI_WORK/pkexec.stderr\" >&2; status=$(cat \"$OI_WORK/pkexec.status\"); "
                "rm -f \"$OI_WORK/pkexec.status\" \"$OI_WORK/pkexec.stderr\"; exit \"$status\"; fi\n"
                "if [ \"$answer\" = handoff ]; then : > \"$OI_WORK/pkexec.request\"; "
                "while :; do sleep 0.05; done; fi\n"
                "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n";
            break;
        case StandIns::demo:
            opener = "#!/bin/sh\necho \"(demo) would open: $*\" >&2\n";
            runner = "#!/bin/sh\necho \"(demo) refusing to run as administrator: $*\" >&2\nexit 126\n";
            break;
    }
    write_file(bin / "xdg-open", opener);
    write_file(bin / "pkexec", runner);
    // Without execute permission a PATH lookup would pass over the scripts.
    for (const char* tool : {"xdg-open", "pkexec"}) fs::permissions(bin / tool, fs::perms::all);
}

namespace {

// Returns the raw bytes, 16 for MD5 and 64 for SHA-512. They may include zeros, hence the explicit
// length.
std::string digest(const EVP_MD* type, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, type, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const char c : digest(EVP_md5(), bytes)) {
        // A plain char may be negative, and shifting it would then give an index outside kHex. As
        // unsigned, 0xe3 splits into 14 and 3 and becomes "e3".
        const auto byte = static_cast<unsigned char>(c);
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xf];
    }
    return hex;
}

std::string sha512_base64(std::string_view bytes) {
    const std::string raw = digest(EVP_sha512(), bytes);
    // Base64 takes four characters per started group of three bytes, and EVP_EncodeBlock also
    // writes a terminating NUL. For the 64 bytes of SHA-512 that is 4 * 22 + 1 = 89.
    std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    // The returned length excludes the NUL, so 89 shrinks to 88 here.
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

std::string md5_of_file(const fs::path& file) { return md5_hex(read_file(file)); }
std::string sha512_of_file(const fs::path& file) { return sha512_base64(read_file(file)); }

// Found beside the running executable, whatever the working directory is.
fs::path seven_zip() { return fs::read_symlink("/proc/self/exe").parent_path() / "7z"; }

fs::path pack(const fs::path& archive, const fs::path& folder, const std::vector<std::string>& entries,
              const std::vector<std::string>& options) {
    // The shell receives `folder` as $0 and the 7z command as "$@", so paths with spaces need no
    // escaping. Changing into the folder first makes the entries' stored names relative to it, and
    // exec makes the exit code that of 7z. The two -bs switches silence normal output and
    // progress, leaving standard error for the exception below.
    std::vector<std::string> command = {
        "-c", "cd \"$0\" && exec \"$@\"", folder.string(), seven_zip().string(), "a", "-bso0", "-bsp0"};
    command.insert(command.end(), options.begin(), options.end());
    // Made absolute because the shell changes directory before 7z resolves this path.
    command.push_back(fs::absolute(archive).string());
    command.insert(command.end(), entries.begin(), entries.end());
    auto run = oi::run_process("sh", command);
    if (!run || run->exit_code != 0)
        throw std::runtime_error("packing " + archive.string() +
                                 " failed: " + (run ? run->standard_error : run.error().message));
    return archive;
}

// Each full 8-byte word holds its own offset in native byte order, so a misplaced piece shows up
// in a comparison. A remainder stays zero: for size 20, words are written at 0 and 8, and bytes 16
// to 19 are left as they were.
void write_pattern(const fs::path& path, std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t offset = 0; offset + 8 <= size; offset += 8) std::memcpy(&bytes[offset], &offset, 8);
    write_file(path, bytes);
}

std::string Feed::yaml() const {
    // A bare empty value would be null in YAML; the quotes keep it a string.
    const auto digest_text = [](const std::string& digest) { return digest.empty() ? std::string("''") : digest; };
    std::string text = "version: " + version + "\nfiles:\n  - url: " + bundle.url +
                       "\n    sha512: " + digest_text(bundle.digest) + "\n    size: " + std::to_string(bundle.size) +
                       "\ncomponments:";
    // With nothing to list, an explicit empty sequence is written, since "components:" alone would
    // also be null.
    if (components.empty() && extra_components.empty()) return text + " []\n";
    text += "\n";
    // The component's version is quoted so that "2" is read as text, not as a number.
    for (const Entry& component : components)
        text += "  - role: " + component.role + "\n    version: '" + component.version +
                "'\n    url: " + component.url + "\n    md5: " + digest_text(component.digest) +
                "\n    size: " + std::to_string(component.size) + "\n";
    // Appended verbatim, so extra_components must bring its own indentation and line breaks.
    return text + extra_components;
}

void ProductRelease::build(const fs::path& sources, const fs::path& archives) const {
    fs::create_directories(sources / "core");
    fs::create_directories(sources / product().bundle_name() / "Contents");
    fs::create_directories(archives);
    write_file(sources / "core" / "lib.txt", "core 2");
    if (core_padding > 0) write_pattern(sources / "core" / "padding.bin", core_padding);
    write_file(sources / product().bundle_name() / "Contents" / "version", "new");
    // -mx0 stores without compressing, so core_padding adds its full size to the archive.
    pack(core_archive(archives), sources, {"core"}, {"-mx0"});
    pack(bundle_archive(archives), sources, {product().bundle_name()}, {"-mx0"});
}

// The core's MD5 comes from the caller, so a test can announce one that does not match the
// archive. The sizes and the bundle's SHA-512 are taken from the files.
Feed ProductRelease::feed(const fs::path& archives, const std::string& core_md5) const {
    const fs::path app = bundle_archive(archives), core = core_archive(archives);
    return Feed{.version = "2.0.0",
                .bundle = {.url = "app.zip", .digest = sha512_of_file(app), .size = fs::file_size(app)},
                .components = {{.role = "core",
                                .version = "2",
                                .url = "/" + core.filename().string(),
                                .digest = core_md5,
                                .size = fs::file_size(core)}}};
}

DemoArchives write_demo_archives(const fs::path& folder) {
    const std::string version = "3.2.0";
    const ProductProfile& profile = product();
    TempDir sources;
    fs::create_directories(folder);
    // 7z's "a" command updates an archive that already exists, so leftovers could carry old
    // entries into the new one. Only the top level of the folder is cleared, and other file types
    // stay.
    for (const auto& entry : fs::directory_iterator(folder))
        if (const auto extension = entry.path().extension(); extension == ".7z" || extension == ".zip")
            fs::remove(entry.path());
    fs::create_directories(sources / "core");
    fs::create_directories(sources / "media");
    fs::create_directories(sources / profile.bundle_name() / "Contents" / "MacOS");
    write_file(sources / "core" / "core.txt", "core library " + version + "\n");
    {
        // Noise, so that neither the archive nor the transfer can make the component smaller.
        std::ifstream noise("/dev/urandom", std::ios::binary);
        // The enclosing block closes this stream, flushing its last bytes before pack reads the
        // file.
        std::ofstream media(sources / "media" / "media.bin", std::ios::binary);
        // One MiB per round, 120 MiB in total.
        std::string block(1 << 20, '\0');
        for (int mebibyte = 0; mebibyte < 120; ++mebibyte) {
            noise.read(block.data(), static_cast<std::streamsize>(block.size()));
            media.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // A stream that has failed stays failed, so one check after the loop covers all rounds.
        if (!noise || !media) throw std::runtime_error("cannot write the demo's media component");
    }
    write_file(sources / "node_modules.asar_tmp", "asar archive\n");
    const fs::path launcher = sources / profile.bundle_name() / "Contents" / "MacOS" / profile.product;
    write_file(launcher, "#!/bin/sh\necho \"" + profile.name + " " + version + "\"\n");
    // Adds the execute bits to the existing mode; the default option would replace it and drop
    // read permission.
    fs::permissions(launcher, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);

    const auto archive = [&](const std::string& role, const std::string& extension) {
        return folder / (role + "-" + version + extension);
    };
    DemoArchives archives{.version = version, .bundle = folder / (profile.product + "-" + version + "-mac.zip")};
    pack(archive("core", ".7z"), sources.path(), {"core"}, {"-t7z"});
    pack(archive("media", ".7z"), sources.path(), {"media"}, {"-t7z", "-mx0"});
    pack(archive("node_modules", ".zip"), sources.path(), {"node_modules.asar_tmp"}, {"-tzip"});
    pack(archives.bundle, sources.path(), {profile.bundle_name()}, {"-tzip"});
    // The paths are composed again here, so each role and extension must match its pack call
    // above. The order of this list becomes the order of the feed's components.
    for (const auto& [role, extension] :
         {std::pair{"core", ".7z"}, std::pair{"media", ".7z"}, std::pair{"node_modules", ".zip"}})
        archives.components.push_back({role, archive(role, extension)});
    return archives;
}

// Bundles are announced with a base64 SHA-512, components with a hexadecimal MD5.
void write_demo_release(const fs::path& folder) {
    const DemoArchives archives = write_demo_archives(folder);
    const fs::path& bundle = archives.bundle;
    Feed feed{.version = archives.version,
              .bundle = {.url = bundle.filename(), .digest = sha512_of_file(bundle), .size = fs::file_size(bundle)}};
    // The core's location is a path from the server's root, the others are relative to the feed.
    for (const auto& [role, file] : archives.components)
        feed.components.push_back({.role = role,
                                   .version = archives.version,
                                   .url = (role == "core" ? "/" : "") + file.filename().string(),
                                   .digest = md5_of_file(file),
                                   .size = fs::file_size(file)});
    // Written last, when the archives it describes are complete.
    write_file(folder / "latest-mac.yml", feed.yaml());
}

}  // namespace oi::test
