#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/error.h"

namespace oi::platform {

// The user's home directory: $HOME when it is set and not empty, otherwise the password
// database entry of the real user. None when neither gives one.
std::optional<std::filesystem::path> home_dir();

// "Library/Logs" and "Library/Application Support" under the home directory. Linux keeps the
// macOS layout so that every path is the same relative to home on both systems.
std::optional<std::filesystem::path> logs_dir();
std::optional<std::filesystem::path> app_data_dir();

// The log file of the installer of the product `app_id` named `name`:
// "Library/Logs/{app_id}.installer/{name} Installer.log" under the home directory. The installer
// writes it and the bug report reads it, so the rule lives in this one place.
std::optional<std::filesystem::path> installer_log_file(std::string_view app_id, std::string_view name);

// Where application bundles go: "/Applications" on macOS, "$HOME/Applications" on Linux.
std::optional<std::filesystem::path> applications_dir();

// Whether the user's own rights suffice to delete `path` with everything in it: every folder in
// it writable and searchable, nothing marked immutable or append-only. Asked before deleting,
// so a tree that only the administrator may delete is never half deleted first.
bool can_remove_tree(const std::filesystem::path& path);

// Whether the user's own rights let the installer create, rename and remove entries in `folder`
// (write and search rights on it). A folder that does not exist yet is judged by its nearest
// existing parent, which it would be created in. On a Mac a standard user may not write to
// /Applications (root:admin 0775); the bundle's moves then go through the administrator.
bool can_write_folder(const std::filesystem::path& folder);

// Readies a bundle the installer unpacked for the Applications folder, or says why it must not go
// there (in words the user can act on). On macOS its code signature must be valid, nested code
// included, and satisfy the requirement that names the product's team (the build's
// OI_MAC_TEAM_ID); a build without a team identifier, which a release must not be, accepts any
// valid signature, an ad-hoc one included. Then the quarantine attributes of everything in it are
// removed. Call it before the bundle is moved into place; on Linux there is nothing to check.
Status admit_bundle(const std::filesystem::path& bundle);

// A copy of the application at `bundle` that is running would go on running from the old files,
// and opening the new one would only bring the old one forward. It is asked to quit (as the user
// would, so it can save its work; never forced), and given `limit` to do so, which this call waits
// out: call it off the main thread. What happens is logged. True when no copy runs any more;
// Linux knows of no running copy.
bool quit_running_app(const std::filesystem::path& bundle, std::chrono::milliseconds limit);

// Whether a screen reader speaks for the user now (the accessibility bus's ScreenReaderEnabled on
// Linux, VoiceOver on macOS): the page then leaves its result on screen until it has been heard.
// Asks and answers within a second, on any thread; false when it cannot tell.
bool screen_reader_running();

// Whether the file system marks `path` itself immutable or append-only (chattr +i / chflags uchg).
bool marked_unchangeable(const std::filesystem::path& path);

// The folder of the running executable; the 7z tool travels beside it.
Result<std::filesystem::path> executable_dir();

// A program and its arguments, run without a shell.
struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};

// Opens a file or bundle with the desktop's default handler ("open" / "xdg-open").
CommandLine open_command(const std::string& path);

// Runs `command` with `args` as administrator after the system's authorisation dialog. On macOS
// that is osascript with an AppleScript "do shell script" line in which every word is quoted for
// the shell and the whole line escaped for the AppleScript string, so no path can end either
// quoting; on Linux it is pkexec with an argument vector. `display` is what the log shows.
struct PrivilegedCommand {
    CommandLine command_line;
    std::string display;
};
PrivilegedCommand privileged_command(const std::string& command, const std::vector<std::string>& args);

// What the system's proxy settings say for one URL: the proxies to try in order, each a URL
// libcurl takes (http://, https://, socks4://, socks5://, or socks5h:// for a SOCKS proxy that
// resolves names itself) or kDirect for a direct connection. An empty list means direct too.
// `problem` says why the settings could not be used (a PAC file that could not be run, a lookup
// that took too long); the list then holds what was still usable, or direct alone.
inline constexpr std::string_view kDirect = "direct";
struct SystemProxies {
    std::vector<std::string> proxies;
    std::string problem;
};

// Asks the system (GNOME or environment settings and PAC files through libproxy on Linux,
// CFNetwork on macOS) which proxies serve `url`. Never waits longer than kProxyLookupLimit, so a
// PAC server that accepts and never answers cannot hold up the installer.
inline constexpr std::chrono::milliseconds kProxyLookupLimit{10'000};
SystemProxies system_proxies(std::string_view url);

// At most this many proxies of one answer are kept: nobody fails over through more, and a script
// that names thousands must not cost the installer its memory.
inline constexpr std::size_t kMaxSystemProxies = 64;

// Called first thing in the installer's main. With `--proxy-lookup URL` it answers that lookup
// for the parent (on standard output, see lookup_answer_text) and returns the exit status. Otherwise
// it returns none, and from then on system_proxies runs each lookup (the settings, the PAC file and
// its script) in a child, bounded in time, CPU, memory and answer size: the small lookup program
// that travels beside the executable (kProxyLookupProgram, which calls this hook too), or, without
// it, this executable itself. An executable that never calls it (the test programs) asks in
// process. Development builds take the bounds from OI_PROXY_LOOKUP_SECONDS,
// OI_PROXY_LOOKUP_CPU_SECONDS and OI_PROXY_LOOKUP_MEMORY_MIB.
inline constexpr std::string_view kProxyLookupProgram = "online-installer-proxy-lookup";
std::optional<int> proxy_lookup_hook(const std::vector<std::string>& args, const Environment& env);

// The lookup child's answer on its standard output: a line "proxy URL" for each of the first
// kMaxSystemProxies proxies, "more N" when N more were left out, "problem TEXT" when there is one.
struct LookupAnswer {
    SystemProxies answer;
    std::size_t left_out = 0;  // proxies named past kMaxSystemProxies
};
std::string lookup_answer_text(const LookupAnswer& answer);
// Reads the text back; a last line without its line feed was cut short and does not count. An
// answer without proxies means direct.
LookupAnswer read_lookup_answer(std::string_view text);

// One proxy as the system names it, "scheme://[user:password@]host:port", in the form libcurl
// takes: socks (which leaves the version open) becomes socks5, "direct://" becomes kDirect.
// None for a scheme libcurl cannot use as a proxy (ftp://, rtsp://, ...) or a text without host.
std::optional<std::string> curl_proxy(std::string_view answer);

// The macOS script text, built on every system so that its quoting is tested everywhere.
std::string shell_quote(std::string_view word);
std::string applescript_string(std::string_view text);
std::string admin_script(const std::string& command, const std::vector<std::string>& args);

}  // namespace oi::platform
