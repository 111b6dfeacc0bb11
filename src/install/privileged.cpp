#include "install/privileged.h"

#include "core/log.h"
#include "core/process.h"
#include "core/strings.h"
#include "platform/platform.h"

namespace oi::install {

Result<std::string> execute_command_with_gui_sudo(const std::string& command, std::vector<std::string> args) {
    const platform::PrivilegedCommand privileged = platform::privileged_command(command, args);
    log::util().info("sudo command : {}", privileged.display);
    auto result = run_process(privileged.command_line.program, privileged.command_line.args);
    if (!result) return fail(ErrorKind::privileged, "Failed to execute command: " + result.error().message);
    if (result->exit_code == 0) return to_valid_utf8(result->standard_output);
    // The text reaches the page as one message; the line feed that ends the tool's output is no
    // part of it.
    std::string text = to_valid_utf8(result->standard_error);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return fail(ErrorKind::privileged, std::move(text));
}

}  // namespace oi::install
