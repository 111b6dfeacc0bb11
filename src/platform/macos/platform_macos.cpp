// The macOS implementation. Linux builds compile it (without linking it) against stand-ins for the
// Apple headers and for what macOS's C library has that Linux's has not; a Mac build needs nothing
// beyond the SDK.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/product.h"
#include "platform/macos/cf_owned.h"
#include "platform/platform.h"

namespace oi::platform {

namespace {

Owned<CFStringRef> cf_string(std::string_view text) {
    return Owned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                      reinterpret_cast<const std::uint8_t*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

std::string text_of(CFStringRef string) {
    if (string == nullptr) return {};
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    return buffer.data();
}

// The Security framework's own wording, and the code that finds the case in Apple's lists.
std::string security_error(OSStatus status) {
    Owned<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
    std::string text = text_of(message.get());
    if (text.empty()) text = "error";
    return text + " (" + std::to_string(status) + ")";
}

constexpr std::string_view kGetItAgain =
    "Please run the installer again; if this keeps happening, download the installer anew from the "
    "product's website.";

// The bundle must be the product's own, as its maker signed it, down to every framework and helper
// inside: a download altered on its way (a proxy, a compromised mirror) or damaged on disk is
// refused before it replaces a working application. Without a team identifier in the build (a
// development build; a release must name the team) any valid signature is accepted, an ad-hoc one
// included, and only damage is caught.
Status check_signature(const std::filesystem::path& bundle) {
    const std::string& native = bundle.native();
    Owned<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                                reinterpret_cast<const std::uint8_t*>(native.data()),
                                                                static_cast<CFIndex>(native.size()), true));
    if (!url) return fail("cannot check the signature of " + native + ": the path is not usable");
    SecStaticCodeRef made_code = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &made_code);
    Owned<SecStaticCodeRef> code(made_code);
    if (status != errSecSuccess)
        return fail("cannot read the code signature of the downloaded application " + native + ": " +
                    security_error(status) + ". " + std::string(kGetItAgain));

    const std::string team = product::kMacTeamId;
    Owned<SecRequirementRef> requirement;
    if (!team.empty()) {
        // The build setting is letters and digits only, so it cannot end the quoted string.
        Owned<CFStringRef> text = cf_string("anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"");
        SecRequirementRef made_requirement = nullptr;
        status = SecRequirementCreateWithString(text.get(), kSecCSDefaultFlags, &made_requirement);
        requirement.reset(made_requirement);
        if (status != errSecSuccess)
            return fail("the installer's own team identifier \"" + team +
                        "\" makes no code requirement: " + security_error(status));
    }

    status = SecStaticCodeCheckValidity(
        code.get(), kSecCSCheckAllArchitectures | kSecCSStrictValidate | kSecCSCheckNestedCode, requirement.get());
    if (status == errSecSuccess) return {};
    if (status == errSecCSUnsigned)
        return fail("the downloaded application " + native + " is not signed, so it was not installed. " +
                    std::string(kGetItAgain));
    if (status == errSecCSReqFailed)
        return fail("the downloaded application " + native + " is not signed by the product's maker (team " + team +
                    "), so it was not installed. " + std::string(kGetItAgain));
    return fail("the downloaded application " + native + " is damaged or was changed after it was signed (" +
                security_error(status) + "), so it was not installed. " + std::string(kGetItAgain));
}

constexpr std::string_view kQuarantine = "com.apple.quarantine";

// Whether `path` itself (a symbolic link is not followed) carries the quarantine attribute.
Result<bool> quarantined(const std::filesystem::path& path) {
    for (;;) {
        const ssize_t size = ::listxattr(path.c_str(), nullptr, 0, XATTR_NOFOLLOW);
        // A file system without extended attributes has no quarantine either.
        if (size < 0 && errno == ENOTSUP) return false;
        if (size < 0) return fail(Error::from_errno(errno));
        if (size == 0) return false;
        std::vector<char> names(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size(), XATTR_NOFOLLOW);
        // An attribute added in between: ask again.
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return fail(Error::from_errno(errno));
        // The names follow one another, each ended by a NUL.
        std::string_view list(names.data(), static_cast<std::size_t>(got));
        while (!list.empty()) {
            const std::size_t end = list.find('\0');
            if (list.substr(0, end) == kQuarantine) return true;
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
        }
        return false;
    }
}

Status lift_quarantine_of(const std::filesystem::path& path) {
    auto marked = quarantined(path);
    if (marked && !*marked) return {};
    if (marked && ::removexattr(path.c_str(), kQuarantine.data(), XATTR_NOFOLLOW) == 0) return {};
    const Error cause = marked ? Error::from_errno(errno) : std::move(marked).error();
    return fail(ErrorKind::io, "cannot lift the quarantine of " + path.string() + ": " + cause.message);
}

// What the installer unpacked inherits the quarantine of the installer itself when that came from
// a browser. Left on, the first start of the new version would ask the user whether to open an
// application "downloaded from the Internet" (one the installer has checked already), or run it
// from a read-only copy elsewhere.
Status lift_quarantine(const std::filesystem::path& bundle) {
    OI_TRY_STATUS(lift_quarantine_of(bundle));
    std::error_code ec;
    // Links are not followed: each is an entry of its own, whose attributes are the link's.
    for (std::filesystem::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
        OI_TRY_STATUS(lift_quarantine_of(it->path()));
    if (ec) return fail(ErrorKind::io, "cannot walk " + bundle.string() + ": " + Error::from_error_code(ec).message);
    return {};
}

}  // namespace

std::optional<std::filesystem::path> applications_dir() { return std::filesystem::path("/Applications"); }

Result<std::filesystem::path> executable_dir() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail("cannot find the installer's own executable");
    std::error_code ec;
    auto path = std::filesystem::canonical(buffer.data(), ec);
    if (ec) return fail("cannot find the installer's own executable: " + ec.message());
    return path.parent_path();
}

// The flags chflags sets: locked in the Finder (uchg), or by the administrator (schg), and their
// append-only kin; none of them lets the file be removed, whatever the folder's rights.
bool marked_unchangeable(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return (info.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND)) != 0;
}

Status admit_bundle(const std::filesystem::path& bundle) {
    OI_TRY_STATUS(check_signature(bundle));
    return lift_quarantine(bundle);
}

// By full path: a program of that name earlier in PATH is not the system's.
CommandLine open_command(const std::string& path) { return {"/usr/bin/open", {path}}; }

PrivilegedCommand privileged_command(const std::string& command, const std::vector<std::string>& args) {
    std::string script = admin_script(command, args);
    return {{"/usr/bin/osascript", {"-e", script}}, script};
}

}  // namespace oi::platform
