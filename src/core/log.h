#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace spdlog {
class logger;
}

// One process-wide logger per target, all sharing the same two outputs: standard output first,
// then the log file. Lines read "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC.
//
//     oi::log::download().debug("part {} retry {}", index, attempt);
//
// The threshold is checked before formatting, so a record below it costs one comparison.
//
// Every file that logs includes this header, so it names no more of the logging library than a
// pointer: the library's own headers (and the outputs, the line formatter) are in
// core/log_outputs.h, for the few files that set outputs up or read records.
//
// Messages carry text from outside (feed fields, URLs, server answers, a tool's output), and
// the log file goes into bug reports, so a message must never be able to end its line and write
// one of its own. The line formatter therefore escapes control characters, line separators and
// invalid UTF-8 in every message (escape_for_one_line in core/strings.h); no call site has to
// remember it. The one way around it is verbatim() below.
namespace oi::log {

enum class Level { trace, debug, info, warn, err, critical, off };

inline constexpr std::string_view kAppTarget = "online_installer";
inline constexpr std::string_view kParserTarget = "online_installer::parser";
inline constexpr std::string_view kDownloadTarget = "online_installer::download";
inline constexpr std::string_view kReportTarget = "online_installer::report";
inline constexpr std::string_view kUtilTarget = "online_installer::util";

inline constexpr std::uintmax_t kMaxLogFileSizeAtStart = 40000;

class Logger {
public:
    explicit Logger(spdlog::logger& backend) : backend_(&backend) {}

    bool should_log(Level level) const noexcept;

    // A message without arguments is written as it stands: braces in it are text.
    void log(Level level, std::string_view message) {
        if (should_log(level)) write(level, message);
    }
    template <typename... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (should_log(level)) write(level, fmt::vformat(format, fmt::make_format_args(args...)));
    }

    void trace(std::string_view message) { log(Level::trace, message); }
    void debug(std::string_view message) { log(Level::debug, message); }
    void info(std::string_view message) { log(Level::info, message); }
    void warn(std::string_view message) { log(Level::warn, message); }
    void error(std::string_view message) { log(Level::err, message); }
    template <typename... Args>
    void trace(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::trace, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::err, format, std::forward<Args>(args)...);
    }

    // Escaped like every message; `verbatim` skips the escaping.
    void write(Level level, std::string_view message, bool verbatim = false);

private:
    spdlog::logger* backend_;
};

Logger& app();
Logger& parser();
Logger& download();
Logger& report();
Logger& util();

// Logs `text` exactly as it is, line breaks included: a line break continues the message on
// the next line of the file without a new prefix. Only for text the installer itself vouches
// for, such as its own page's notes; anything that may hold outside text goes through the
// ordinary calls, which escape it.
void verbatim(Logger& logger, Level level, std::string_view text);

// Debug when some argument is exactly "--debug", otherwise info.
Level threshold_from_args(const std::vector<std::string>& args);

// Creates `dir` when missing, starts a fresh file when the old one is over the size limit, opens
// the file for appending and installs standard output and that file as the outputs of every
// logger. Returns the log file's path.
Result<std::filesystem::path> setup_in(const std::filesystem::path& dir, const std::string& file_name, Level threshold);

Level threshold();

}  // namespace oi::log
