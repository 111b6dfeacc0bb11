#pragma once

#include <string>
#include <vector>

namespace oi {

// The process's command line, the executable's path first; recorded once at start so that code
// run later (the install command) can look at it.
void set_process_args(std::vector<std::string> args);
std::vector<std::string> process_args();

}  // namespace oi
