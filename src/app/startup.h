#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/log.h"

namespace oi::app {

// The installer's own log file: "<home>/Library/Logs/<bundle id>/<installer name>.log".
Result<std::filesystem::path> log_file_path();

// Sets up logging for the process; a failure here stops the start.
Result<std::filesystem::path> setup_logging(log::Level threshold);

}  // namespace oi::app
