/*
 * Answers the platform questions for Linux: folders, file flags, screen reader, and the commands
 * for opening a path or running as administrator. The functions share no state and can be called
 * in any order. Where a query fails, most fall back to false or no value, while executable_dir
 * returns an error. The command builders start nothing; they only return what to run.
 */
#include <fcntl.h>
#include <gio/gio.h>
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
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW makes it
    // fail on a symbolic link, which then counts as not marked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    // Either flag is enough; a file system that cannot report flags gives false.
    return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Linux installs carry no signature to check and no quarantine to lift.
Status admit_bundle(const std::filesystem::path&) { return {}; }

bool quit_running_app(const std::filesystem::path&, std::chrono::milliseconds) { return true; }

bool screen_reader_running() {
    // Without a session bus there is no accessibility bus either; asking GIO would try to start
    // a bus of its own.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Not started for the question: a session without the accessibility bus has no reader.
    GVariant* answer =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    g_object_unref(bus);
    if (answer == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // The reply is a tuple around a variant, so "(v)" unwraps both layers and hands over a new
    // reference, released separately from the answer. The type is checked before the boolean is
    // read.
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    const bool on =
        value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(answer);
    return on;
}

CommandLine open_command(const std::string& path) { return {"xdg-open", {path}}; }

PrivilegedCommand privileged_command(const std::string& command, const std::vector<std::string>& args) {
    // Arguments are passed on raw and quoted only for display: "a b" stays one argument and is
    // shown as 'a b'.
    PrivilegedCommand result{{"pkexec", {command}}, "pkexec " + shell_quote(command)};
    for (const auto& arg : args) {
        result.command_line.args.push_back(arg);
        result.display += " " + shell_quote(arg);
    }
    return result;
}

}  // namespace oi::platform
