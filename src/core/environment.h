#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace oi {

// A read-only view of environment variables by name: none for an unset variable. The installer
// reads the process's once at start, into its install plan; tests hand in a table.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment as it is when asked.
Environment process_environment();

// A fixed table, for tests and for runs that must not see the process's variables.
Environment environment_from(std::map<std::string, std::string, std::less<>> variables);

}  // namespace oi
