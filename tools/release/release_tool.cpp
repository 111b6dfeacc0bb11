// The maker's release tool: makes the signing key, writes a release's feed from its archives,
// signs the feed and checks a release folder the way the installer will read it.
//
//   online-installer-release keygen KEY_FILE
//   online-installer-release feed --version VERSION --bundle FILE [--component ROLE[:VERSION]=FILE]...
//                                 [--expires DATE] [--out FOLDER]
//   online-installer-release sign --key KEY_FILE FEED
//   online-installer-release verify --public-key PUB FEED
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "feed/manifest.h"
#include "feed/retrieval.h"
#include "feed/signature.h"
#include "net/url.h"
#include "transfer/digest.h"

namespace {

namespace fs = std::filesystem;
using oi::Error;
using oi::Result;
using oi::Status;

constexpr std::string_view kFeedName = "latest-mac.yml";
constexpr std::string_view kSignatureSuffix = ".sig";
constexpr std::string_view kPublicKeySuffix = ".pub";
// Bounds on what the tool reads into memory; a feed, a key or a signature is a few kilobytes.
constexpr std::uint64_t kMaxFeedBytes = 16 << 20;
constexpr std::uint64_t kMaxKeyBytes = 64 << 10;
// Relative locations are resolved against this stand-in for wherever the feed is served from, to
// find what the installer will download and to map it back to the files beside the feed.
constexpr std::string_view kStandInFolder = "https://release.invalid/feed/";

struct Usage {};

int usage() {
    std::fputs(
        "usage: online-installer-release COMMAND ...\n"
        "  keygen KEY_FILE\n"
        "      make an Ed25519 key pair: the private key in KEY_FILE (PKCS#8 PEM, mode 0600, never\n"
        "      overwritten), the public key in KEY_FILE.pub (Base64, the build's OI_FEED_PUBLIC_KEY)\n"
        "  feed --version VERSION --bundle FILE [--component ROLE[:VERSION]=FILE]... [--expires DATE]\n"
        "       [--out FOLDER]\n"
        "      write FOLDER/latest-mac.yml for the archives in FOLDER (default: the bundle's folder);\n"
        "      a component's VERSION defaults to the release's; installers refuse the feed from DATE\n"
        "      on (2027-06-30, or a UTC date-time such as 2027-06-30T12:00:00Z)\n"
        "  sign --key KEY_FILE FEED\n"
        "      write FEED.sig, the Ed25519 signature of FEED's exact bytes\n"
        "  verify --public-key PUB FEED\n"
        "      check FEED.sig with PUB (a .pub file or its Base64 text, or several keys separated by\n"
        "      ',' as the build setting lists them), the feed's expiry, then every file the feed\n"
        "      lists against the files beside it\n",
        stderr);
    return 2;
}

// Errors are one line on standard error, whatever bytes a role or a path brought along.
void print_error(std::string_view message) {
    std::string line;
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
            line += escaped;
        } else {
            line += c;
        }
    }
    std::fprintf(stderr, "online-installer-release: %s\n", line.c_str());
}

[[noreturn]] void refuse(const std::string& message) { throw Error(message); }

template <class T>
T need(Result<T> result, const std::string& context) {
    if (!result) refuse(context + ": " + result.error().message);
    return std::move(*result);
}

void need(Status status, const std::string& context) {
    if (!status) refuse(context + ": " + status.error().message);
}

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Arguments: flags with one value each, and the positional rest.
struct Arguments {
    std::multimap<std::string, std::string> flags;
    std::vector<std::string> positional;

    static Arguments parse(const std::vector<std::string>& args, const std::set<std::string>& known) {
        Arguments parsed;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i].starts_with("--")) {
                if (!known.contains(args[i]) || i + 1 >= args.size()) throw Usage{};
                parsed.flags.emplace(args[i], args[i + 1]);
                ++i;
            } else {
                parsed.positional.push_back(args[i]);
            }
        }
        return parsed;
    }

    std::optional<std::string> one(const std::string& flag) const {
        if (flags.count(flag) > 1) refuse(flag + " is given more than once");
        const auto found = flags.find(flag);
        if (found == flags.end()) return std::nullopt;
        return found->second;
    }
    std::string required(const std::string& flag) const {
        auto value = one(flag);
        if (!value) throw Usage{};
        return *value;
    }
};

// ---- keygen ----

// Creates `path` with `mode` from the start; an existing file (or link) is never replaced.
int create_new_file(const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) refuse(path.string() + " already exists; it is not overwritten");
        refuse("cannot create " + path.string() + ": " + Error::from_errno(errno).message);
    }
    return fd;
}

void write_and_close(int fd, std::string_view text, const fs::path& path) {
    Status written = oi::write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = oi::fail(Error::from_errno(errno));
    if (::close(fd) != 0 && written) written = oi::fail(Error::from_errno(errno));
    need(std::move(written), "cannot write " + path.string());
}

std::string raw_public_key_base64(EVP_PKEY* key) {
    unsigned char raw[oi::feed::FeedPublicKey::kSize];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
        refuse("cannot read the public half of the key: " + openssl_error());
    return oi::transfer::to_base64(raw, size);
}

int keygen(const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].starts_with("--")) throw Usage{};
    const fs::path key_file = args[0];
    fs::path public_file = key_file;
    public_file += kPublicKeySuffix;

    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key) refuse("cannot make an Ed25519 key: " + openssl_error());
    // Secure memory: the buffer is wiped when it is freed.
    Bio pem(BIO_new(BIO_s_secmem()), &BIO_free);
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        refuse("cannot encode the private key: " + openssl_error());
    char* pem_data = nullptr;
    const long pem_size = BIO_get_mem_data(pem.get(), &pem_data);
    const std::string public_line = raw_public_key_base64(key.get()) + "\n";

    // The private key's file is 0600 from its first moment, so no other user can open it in a
    // window between creation and a chmod.
    const int private_fd = create_new_file(key_file, 0600);
    int public_fd = -1;
    try {
        public_fd = create_new_file(public_file, 0644);
    } catch (...) {
        ::close(private_fd);
        ::unlink(key_file.c_str());
        throw;
    }
    try {
        write_and_close(private_fd, std::string_view(pem_data, static_cast<std::size_t>(pem_size)), key_file);
        write_and_close(public_fd, public_line, public_file);
    } catch (...) {
        ::unlink(key_file.c_str());
        ::unlink(public_file.c_str());
        throw;
    }
    std::printf("public key: %s", public_line.c_str());
    std::printf("private key: %s (keep it secret and off the web server; it signs feeds)\n", key_file.c_str());
    std::printf("public key file: %s (its text is the build setting OI_FEED_PUBLIC_KEY)\n", public_file.c_str());
    return 0;
}

// ---- feed ----

// What the installer appends as "?t=VERSION" to download locations and records in its state
// file: kept to characters that need no escaping in a URL's query or in YAML.
bool is_good_version(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    const auto alphanumeric = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (!alphanumeric(version.front())) return false;
    for (const char c : version)
        if (!alphanumeric(c) && c != '.' && c != '-' && c != '+' && c != '_') return false;
    return true;
}

void check_version(std::string_view version, const std::string& whose) {
    if (!is_good_version(version))
        refuse("bad version \"" + std::string(version) + "\" for " + whose +
               ": a version is up to 64 letters, digits, '.', '-', '+' and '_', starting with a letter or digit");
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (byte < 0x80) {
            length = 1;
            point = byte;
        } else if ((byte & 0xe0) == 0xc0) {
            length = 2;
            point = byte & 0x1fu;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3;
            point = byte & 0x0fu;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4;
            point = byte & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3fu);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string yaml_quoted(std::string_view text);

// The installer's reader decides which roles it takes; asking it about each role before any
// archive is read gives its verdict early and keeps the two from drifting apart.
void check_role(const std::string& role, const std::string& whose) {
    const std::string probe = "version: '1'\nfiles: []\ncomponments:\n  - role: " + yaml_quoted(role) +
                              "\n    version: '1'\n    url: ''\n    md5: ''\n    size: 0\n";
    if (auto read = oi::feed::read_config(probe); !read)
        refuse(whose + ": the installer refuses the role: " + read.error().message);
}

// YAML single-quoted scalar: only the quote itself needs escaping, and the installer's reader
// keeps the text exactly, so "2.10" stays text and a role cannot turn into YAML syntax.
std::string yaml_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The location of a file beside the feed. Every byte but the unreserved ones is percent-encoded,
// so that "#", "?", "%" or ":" in a name cannot become a fragment, a query or a scheme. A name
// that starts with "http" would be taken by the installer as an absolute location as it stands,
// so it gets "./" in front.
std::string relative_url(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            url += c;
        } else {
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0xf];
        }
    }
    return url.starts_with("http") ? "./" + url : url;
}

struct Archive {
    std::string role;  // empty for the bundle
    std::string version;
    fs::path file;
    std::string url;
    std::string sha512;
    std::uint64_t size = 0;
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The Base64 SHA-512 of what `fd` reads to its end: the digest of the very file that was checked,
// not of whatever its name points at by the time it is read again.
std::string sha512_base64_of(int fd, const std::string& context) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha512(), nullptr) != 1)
        refuse(context + ": " + openssl_error());
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse(context + ": " + Error::from_errno(errno).message);
        if (got == 0) break;
        if (EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            refuse(context + ": " + openssl_error());
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) refuse(context + ": " + openssl_error());
    return oi::transfer::to_base64(value, length);
}

// Reads one archive that must sit directly in `folder`, where the feed will name it. The name is
// opened inside the folder without following a link, so the digest and size in the feed are those
// of the file the server will hand out from that folder, never of a file a link reaches elsewhere.
Archive describe_archive(const fs::path& given, const fs::path& folder, const std::string& whose) {
    const fs::path absolute = fs::absolute(given).lexically_normal();
    std::error_code ec;
    if (!fs::equivalent(absolute.parent_path(), folder, ec))
        refuse(whose + ": " + given.string() + " is not in the feed's folder " + folder.string() +
               "; the feed names its archives relative to itself, so put them beside it");
    const std::string name = absolute.filename().string();
    if (name == kFeedName || name == std::string(kFeedName) + std::string(kSignatureSuffix))
        refuse(whose + ": " + given.string() + " has the name of the feed or its signature");
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        refuse(whose + ": cannot open the folder " + folder.string() + ": " + Error::from_errno(errno).message);
    // O_NONBLOCK: a FIFO in the folder is refused below instead of hanging the open.
    const Descriptor file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        struct stat link {};
        if (::fstatat(directory.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            refuse(whose + ": " + given.string() +
                   " is a symbolic link; the server hands out the folder's own files, so the archive must be one");
        refuse(whose + ": " + given.string() + ": " + Error::from_errno(error).message);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        refuse(whose + ": " + given.string() + ": " + Error::from_errno(errno).message);
    if (!S_ISREG(info.st_mode)) refuse(whose + ": " + given.string() + " is not a regular file");
    if (info.st_size == 0)
        refuse(whose + ": " + given.string() +
               " is empty (0 bytes); an empty file is no archive, and the "
               "installer could not unpack it");
    Archive archive;
    archive.file = absolute;
    archive.url = relative_url(name);
    archive.sha512 = sha512_base64_of(file.get(), whose + ": cannot read " + given.string());
    archive.size = static_cast<std::uint64_t>(info.st_size);
    return archive;
}

std::string feed_text(const std::string& version, const std::optional<std::string>& expires, const Archive& bundle,
                      const std::vector<Archive>& components) {
    std::string text = "version: " + yaml_quoted(version) + "\n";
    if (expires) text += "expires: " + yaml_quoted(*expires) + "\n";
    text += "files:\n";
    text += "  - url: " + yaml_quoted(bundle.url) + "\n    sha512: " + yaml_quoted(bundle.sha512) +
            "\n    size: " + std::to_string(bundle.size) + "\n";
    if (components.empty()) return text + "componments: []\n";
    text += "componments:\n";
    for (const Archive& component : components)
        text += "  - role: " + yaml_quoted(component.role) + "\n    version: " + yaml_quoted(component.version) +
                "\n    url: " + yaml_quoted(component.url) + "\n    md5: " + yaml_quoted(component.sha512) +
                "\n    size: " + std::to_string(component.size) + "\n";
    return text;
}

oi::net::Url stand_in_base(const std::string& feed_name) {
    return need(oi::net::parse_url(std::string(kStandInFolder) + relative_url(feed_name)), "internal error");
}

// A date the installer reads and that has not passed: a feed past it would be refused by every
// installer, so neither writing nor signing one is of any use.
void check_expiry(const std::string& expires, const std::string& whose) {
    need(oi::feed::check_expiry(expires, std::chrono::system_clock::now()), whose);
}

int feed(const std::vector<std::string>& args) {
    const Arguments parsed = Arguments::parse(args, {"--version", "--bundle", "--component", "--expires", "--out"});
    if (!parsed.positional.empty()) throw Usage{};
    const std::string version = parsed.required("--version");
    const std::string bundle_file = parsed.required("--bundle");
    check_version(version, "the release");
    // A signed product refuses a release whose version it cannot order against the installed one:
    // published, it would be installed nowhere.
    if (!oi::feed::compare_versions(version, version))
        refuse("version \"" + version +
               "\" of the release is not one the installer can order: numbers separated by dots, with an optional "
               "-prerelease and +build (1.2.3, 2.0.0-beta.1)");
    const std::optional<std::string> expires = parsed.one("--expires");
    if (expires) check_expiry(*expires, "--expires");

    const fs::path folder =
        fs::absolute(
            fs::path(parsed.one("--out").value_or(fs::absolute(bundle_file).lexically_normal().parent_path().string())))
            .lexically_normal();
    if (!fs::is_directory(folder)) refuse("the output folder " + folder.string() + " is not a folder");

    Archive bundle = describe_archive(bundle_file, folder, "the bundle");
    bundle.version = version;

    std::vector<Archive> components;
    std::set<std::string> roles;
    const auto range = parsed.flags.equal_range("--component");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& value = it->second;
        const std::size_t equals = value.find('=');
        if (equals == std::string::npos || equals + 1 == value.size())
            refuse("--component " + value + ": expected ROLE[:VERSION]=FILE");
        std::string role = value.substr(0, equals);
        std::string component_version = version;
        if (const std::size_t colon = role.find(':'); colon != std::string::npos) {
            component_version = role.substr(colon + 1);
            role.resize(colon);
        }
        const std::string whose = "component \"" + role + "\"";
        // The state file is JSON and the feed YAML: a role must be text both can carry as it is.
        if (!is_valid_utf8(role)) refuse(whose + ": the role is not valid UTF-8");
        for (const char c : role)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                refuse(whose + ": the role holds a control character");
        check_role(role, whose);
        if (!roles.insert(role).second) refuse("duplicate role \"" + role + "\"");
        check_version(component_version, whose);
        Archive component = describe_archive(value.substr(equals + 1), folder, whose);
        component.role = role;
        component.version = component_version;
        components.push_back(std::move(component));
    }

    const std::string text = feed_text(version, expires, bundle, components);
    // The installer's own reader is the judge of roles and of the document: what it would refuse
    // is never written, and every location must lead to the file it was made from.
    const oi::feed::Config config = need(oi::feed::read_config(text), "the installer would refuse this feed");
    const std::string base_folder(kStandInFolder);
    // The installer downloads files[0] as the last component.
    const oi::feed::Config normal = need(oi::feed::normalize_config(config, stand_in_base(std::string(kFeedName))),
                                         "the installer would refuse this feed");
    for (std::size_t i = 0; i < normal.componments.size(); ++i) {
        const Archive& archive = i < components.size() ? components[i] : bundle;
        if (normal.componments[i].url != base_folder + archive.url.substr(archive.url.starts_with("./") ? 2 : 0))
            refuse("internal error: " + archive.file.string() + " would be fetched from " + normal.componments[i].url);
    }

    const fs::path feed_path = folder / kFeedName;
    need(oi::write_file_atomically(feed_path, text), "cannot write " + feed_path.string());
    std::printf("wrote %s: version %s\n", feed_path.c_str(), version.c_str());
    if (expires) std::printf("  expires %s\n", expires->c_str());
    std::printf("  bundle %s, %llu bytes\n", bundle.file.filename().c_str(),
                static_cast<unsigned long long>(bundle.size));
    for (const Archive& component : components)
        std::printf("  %s %s: %s, %llu bytes\n", component.role.c_str(), component.version.c_str(),
                    component.file.filename().c_str(), static_cast<unsigned long long>(component.size));
    fs::path signature = feed_path;
    signature += kSignatureSuffix;
    if (fs::exists(signature))
        std::fprintf(stderr, "note: %s belongs to the previous feed; sign the new one\n", signature.c_str());
    return 0;
}

// ---- sign ----

// A key file others could read is a key others may have: refused, as ssh refuses such keys.
std::string read_private_key_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) refuse("cannot open the key " + path.string() + ": " + Error::from_errno(errno).message);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        refuse("cannot read the key " + path.string() + ": " + Error::from_errno(errno).message);
    }
    ::close(fd);
    if (!S_ISREG(info.st_mode)) refuse("the key " + path.string() + " is not a regular file");
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        refuse("the key " + path.string() + " is open to other users (mode " + mode +
               "); a private key must be mode 0600: chmod 600 " + path.string());
    }
    return need(oi::read_file(path, kMaxKeyBytes), "cannot read the key " + path.string());
}

// Never asks for a pass phrase: the tool runs in scripts, where a prompt would hang.
int no_pass_phrase(char*, int, int, void*) { return -1; }

PKey load_private_key(const fs::path& path) {
    std::string pem = read_private_key_file(path);
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr, &EVP_PKEY_free);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) refuse("the key " + path.string() + " is not an unencrypted PEM private key: " + openssl_error());
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) refuse("the key " + path.string() + " is not an Ed25519 key");
    return key;
}

fs::path signature_path(const fs::path& feed_path) {
    fs::path path = feed_path;
    path += kSignatureSuffix;
    return path;
}

int sign(const std::vector<std::string>& args) {
    const Arguments parsed = Arguments::parse(args, {"--key"});
    if (parsed.positional.size() != 1) throw Usage{};
    const fs::path key_file = parsed.required("--key");
    const fs::path feed_path = parsed.positional[0];
    const PKey key = load_private_key(key_file);
    const std::string feed_bytes = need(oi::read_file(feed_path, kMaxFeedBytes), "cannot read " + feed_path.string());
    // A signature vouches for the feed: one the installer cannot read is refused before it is.
    const oi::feed::Config config =
        need(oi::feed::read_config(feed_bytes), feed_path.string() + " is not a feed the installer reads");
    if (config.expires) check_expiry(*config.expires, feed_path.string());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[oi::feed::kFeedSignatureSize];
    std::size_t size = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(feed_bytes.data()),
                       feed_bytes.size()) != 1 ||
        size != sizeof signature)
        refuse("cannot sign " + feed_path.string() + ": " + openssl_error());
    const std::string signature_text = oi::transfer::to_base64(signature, size) + "\n";

    // The signature is checked the way the installer will check it before anyone can publish it.
    const std::string public_key_text = raw_public_key_base64(key.get());
    const auto public_key = need(oi::feed::parse_public_key(public_key_text), "internal error");
    need(oi::feed::verify_feed_signature(feed_bytes, signature_text, public_key), "internal error");

    const fs::path out = signature_path(feed_path);
    need(oi::write_file_atomically(out, signature_text), "cannot write " + out.string());
    std::printf("signed %s: %s\n", feed_path.c_str(), out.c_str());
    std::printf("public key: %s\n", public_key_text.c_str());
    return 0;
}

// ---- verify ----

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The file beside the feed that `url` (normalised against the stand-in base) names, if any.
std::optional<fs::path> local_file(const std::string& url, const fs::path& folder) {
    if (!url.starts_with(kStandInFolder)) return std::nullopt;
    const std::string_view rest = std::string_view(url).substr(kStandInFolder.size());
    if (rest.empty() || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    fs::path path = folder;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string segment = percent_decode(rest.substr(start, end - start));
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return std::nullopt;
        path /= segment;
        start = end + 1;
    }
    return path;
}

std::string read_public_key_argument(const std::string& value) {
    std::error_code ec;
    if (fs::is_regular_file(value, ec))
        return need(oi::read_file(value, kMaxKeyBytes), "cannot read the public key " + value);
    return value;
}

int verify(const std::vector<std::string>& args) {
    const Arguments parsed = Arguments::parse(args, {"--public-key"});
    if (parsed.positional.size() != 1) throw Usage{};
    const auto public_keys =
        need(oi::feed::parse_public_keys(read_public_key_argument(parsed.required("--public-key"))), "--public-key");
    const fs::path feed_path = parsed.positional[0];
    const fs::path folder = fs::absolute(feed_path).lexically_normal().parent_path();
    const fs::path signature_file = signature_path(feed_path);

    const std::string feed_bytes = need(oi::read_file(feed_path, kMaxFeedBytes), "cannot read " + feed_path.string());
    if (!fs::exists(signature_file)) refuse(signature_file.string() + " is missing: the feed is not signed");
    const std::string signature_text =
        need(oi::read_file(signature_file, kMaxKeyBytes), "cannot read " + signature_file.string());
    need(oi::feed::verify_feed_signature(feed_bytes, signature_text, public_keys), signature_file.string());
    std::printf("signature: %s matches %s\n", signature_file.c_str(), feed_path.c_str());

    const oi::feed::Config config =
        need(oi::feed::read_config(feed_bytes), "the installer cannot read " + feed_path.string());
    const oi::feed::Config normal =
        need(oi::feed::normalize_config(config, stand_in_base(feed_path.filename().string())),
             "the installer cannot read " + feed_path.string());
    std::printf("feed: version %s, %zu files to download\n", normal.version.c_str(), normal.componments.size());

    std::vector<std::string> problems;
    if (!config.expires) {
        std::printf("expires: never (the feed has no expires)\n");
    } else if (auto fresh = oi::feed::check_expiry(*config.expires, std::chrono::system_clock::now()); !fresh) {
        problems.push_back(fresh.error().message + ": installers refuse it");
    } else {
        // In seconds: a far date such as 2999 does not fit the clock's nanoseconds.
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const auto left = std::chrono::floor<std::chrono::days>(*oi::feed::parse_expiry(*config.expires) - now);
        std::printf("expires: %s (in %lld days)\n", config.expires->c_str(), static_cast<long long>(left.count()));
    }
    for (const oi::Component& component : normal.componments) {
        const std::string whose = component.role + " " + component.version;
        const auto file = local_file(component.url, folder);
        if (!file) {
            problems.push_back(whose + ": " + component.url + " is not a file beside the feed");
            continue;
        }
        std::error_code ec;
        if (!fs::is_regular_file(*file, ec)) {
            problems.push_back(whose + ": " + file->string() + " is missing");
            continue;
        }
        const std::uintmax_t size = fs::file_size(*file, ec);
        if (ec) {
            problems.push_back(whose + ": cannot read " + file->string() + ": " + ec.message());
            continue;
        }
        if (size != component.size) {
            problems.push_back(whose + ": " + file->string() + " is " + std::to_string(size) +
                               " bytes, the feed says " + std::to_string(component.size));
            continue;
        }
        if (component.md5.size() != 88) {
            problems.push_back(whose + ": the feed's digest \"" + component.md5 + "\" is not a SHA-512 digest");
            continue;
        }
        const auto digest = oi::transfer::calc_sha512(file->string(), true);
        if (!digest) {
            problems.push_back(whose + ": cannot read " + file->string() + ": " + digest.error().message);
            continue;
        }
        if (*digest != component.md5) {
            problems.push_back(whose + ": the SHA-512 of " + file->string() + " is not the feed's");
            continue;
        }
        std::printf("ok: %s: %s, %llu bytes, SHA-512 matches\n", whose.c_str(), file->filename().c_str(),
                    static_cast<unsigned long long>(size));
    }
    if (problems.empty()) return 0;
    for (const std::string& problem : problems) print_error(problem);
    return 1;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "keygen") return keygen(rest);
    if (args[0] == "feed") return feed(rest);
    if (args[0] == "sign") return sign(rest);
    if (args[0] == "verify") return verify(rest);
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Usage&) {
        return usage();
    } catch (const Error& error) {
        print_error(error.message);
        return 1;
    } catch (const std::exception& error) {
        print_error(error.what());
        return 1;
    }
}
