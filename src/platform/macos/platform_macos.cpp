// The macOS implementation. Linux builds compile it (without linking it) against a stand-in for
// <mach-o/dyld.h>; a Mac build needs nothing beyond the SDK.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace oi::platform {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    return std::nullopt;
}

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

// Folder rights decide on macOS; a locked file (chflags uchg) shows when its removal is tried.
bool marked_unchangeable(const std::filesystem::path&) { return false; }

// Filled in with the signature check and the quarantine's removal.
Status admit_bundle(const std::filesystem::path&) { return {}; }

bool quit_running_app(const std::filesystem::path&, std::chrono::milliseconds) { return true; }

CommandLine open_command(const std::string& path) { return {"open", {path}}; }

PrivilegedCommand privileged_command(const std::string& command, const std::vector<std::string>& args) {
    std::string script = admin_script(command, args);
    return {{"osascript", {"-e", script}}, script};
}

}  // namespace oi::platform
