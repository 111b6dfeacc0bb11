#include "core/product.h"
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

// Without a prompt of its own the system's dialog says that "osascript" wants to make changes,
// which tells the user nothing of who asks or why.
std::string admin_script(const std::string& command, const std::vector<std::string>& args) {
    std::string line = shell_quote(command);
    for (const auto& arg : args) line += " " + shell_quote(arg);
    std::string prompt = product::kInstallerName;
    prompt += " needs an administrator to install ";
    prompt += product::kProfileName;
    prompt += " in the Applications folder.";
    std::string script = "do shell script " + applescript_string(line);
    script += " with prompt " + applescript_string(prompt);
    script += " with administrator privileges";
    return script;
}

}  // namespace oi::platform
