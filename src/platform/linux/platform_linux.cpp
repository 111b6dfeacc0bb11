#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace oi::platform {

std::optional<std::filesystem::path> applications_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Applications";
}

Result<std::filesystem::path> executable_dir() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the installer's own executable: " + Error::from_error_code(ec).message);
    return self.parent_path();
}

bool marked_unchangeable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Linux installs carry no signature to check and no quarantine to lift.
Status admit_bundle(const std::filesystem::path&) { return {}; }

bool quit_running_app(const std::filesystem::path&, std::chrono::milliseconds) { return true; }

CommandLine open_command(const std::string& path) { return {"xdg-open", {path}}; }

PrivilegedCommand privileged_command(const std::string& command, const std::vector<std::string>& args) {
    PrivilegedCommand result{{"pkexec", {command}}, "pkexec " + shell_quote(command)};
    for (const auto& arg : args) {
        result.command_line.args.push_back(arg);
        result.display += " " + shell_quote(arg);
    }
    return result;
}

}  // namespace oi::platform
