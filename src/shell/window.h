#pragma once

#include <string>
#include <vector>

namespace oi::shell {

// Opens the installer window and runs its event loop until the process ends. Returns only when
// the start fails, with the process's exit status.
int run_window(const std::vector<std::string>& args);

}  // namespace oi::shell
