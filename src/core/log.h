#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// One process-wide logger per target, all sharing the same two outputs: standard output first,
// then the log file. Lines read "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC.
//
//     oi::log::download().debug("part {} retry {}", index, attempt);
//
// spdlog checks the threshold before formatting, so a record below it costs one comparison.
//
// Messages carry text from outside (feed fields, URLs, server answers, a tool's output), and
// the log file goes into bug reports, so a message must never be able to end its line and write
// one of its own. The line formatter therefore escapes control characters, line separators and
// invalid UTF-8 in every message (escape_for_one_line in core/strings.h); no call site has to
// remember it. The one way around it is verbatim() below.
namespace oi::log {

using Level = spdlog::level::level_enum;

inline constexpr std::string_view kAppTarget = "online_installer";
inline constexpr std::string_view kParserTarget = "online_installer::parser";
inline constexpr std::string_view kDownloadTarget = "online_installer::download";
inline constexpr std::string_view kReportTarget = "online_installer::report";
inline constexpr std::string_view kUtilTarget = "online_installer::util";

inline constexpr std::uintmax_t kMaxLogFileSizeAtStart = 40000;

spdlog::logger& app();
spdlog::logger& parser();
spdlog::logger& download();
spdlog::logger& report();
spdlog::logger& util();

// Logs `text` exactly as it is, line breaks included: a line break continues the message on
// the next line of the file without a new prefix. Only for text the installer itself vouches
// for, such as its own page's notes; anything that may hold outside text goes through the
// ordinary calls, which escape it.
void verbatim(spdlog::logger& logger, Level level, std::string_view text);

// Debug when some argument is exactly "--debug", otherwise info.
Level threshold_from_args(const std::vector<std::string>& args);

// Creates `dir` when missing, starts a fresh file when the old one is over the size limit, opens
// the file for appending and installs standard output and that file as the outputs of every
// logger. Returns the log file's path.
Result<std::filesystem::path> setup_in(const std::filesystem::path& dir, const std::string& file_name, Level threshold);

// Replaces the outputs and threshold of every logger. Call before other threads log.
void set_outputs(std::vector<spdlog::sink_ptr> outputs, Level threshold);
Level threshold();

// The line formatter, exposed so that tests and other outputs produce identical lines.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// An output that writes each whole line to a file descriptor at once, so the file holds every
// line logged so far at any moment. A failed write is reported on standard error; it never
// throws, so the other outputs still receive the line.
spdlog::sink_ptr make_fd_output(int fd, std::string name, bool owns_fd);

}  // namespace oi::log
