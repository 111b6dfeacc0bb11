#include "install/privileged.h"

#include "core/log.h"
#include "core/process.h"
#include "net/text_decode.h"
#include "platform/platform.h"

namespace oi::install {

Result<std::string> execute_command_with_gui_sudo(const std::string& command, std::vector<std::string> args) {
    const platform::PrivilegedCommand privileged = platform::privileged_command(command, args);
    log::util().info("sudo command : {}", privileged.display);
    auto result = run_process(privileged.command_line.program, privileged.command_line.args);
    if (!result) return fail("Failed to execute command: " + result.error().message);
    if (result->exit_code == 0) return net::decode_text(result->standard_output, "UTF-8");
    return fail(net::decode_text(result->standard_error, "UTF-8"));
}

}  // namespace oi::install
