#pragma once

// Where log records go and how a line looks, for the few files that set outputs up or read
// records (the log set-up, tests, benchmarks). Everything else logs through core/log.h, which
// keeps the logging library's headers out of every file that merely logs.
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace oi::log {

spdlog::level::level_enum to_backend(Level level);

// Replaces the outputs and threshold of every logger. Call before other threads log.
void set_outputs(std::vector<spdlog::sink_ptr> outputs, Level threshold);

// The line formatter, exposed so that tests and other outputs produce identical lines.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// An output that writes each whole line to a file descriptor at once, so the file holds every
// line logged so far at any moment. A failed write is reported on standard error; it never
// throws, so the other outputs still receive the line.
spdlog::sink_ptr make_fd_output(int fd, std::string name, bool owns_fd);

}  // namespace oi::log
