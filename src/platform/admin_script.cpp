#include "platform/platform.h"

namespace oi::platform {

std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string applescript_string(std::string_view text) {
    std::string escaped = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped + "\"";
}

std::string admin_script(const std::string& command, const std::vector<std::string>& args) {
    std::string line = shell_quote(command);
    for (const auto& arg : args) line += " " + shell_quote(arg);
    return "do shell script " + applescript_string(line) + " with administrator privileges";
}

}  // namespace oi::platform
