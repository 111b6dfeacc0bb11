#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace oi::install {

// Runs `command` with `args` as administrator after the system's authorisation dialog. Every
// argument reaches the command as one word whatever characters it holds. Succeeds with the
// command's standard output; fails with its standard error (a refused or cancelled dialog too),
// or with "Failed to execute command: {error}" when it cannot be started.
Result<std::string> execute_command_with_gui_sudo(const std::string& command, std::vector<std::string> args);

}  // namespace oi::install
