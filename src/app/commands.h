#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "app/plan.h"
#include "core/error.h"
#include "core/task.h"

namespace oi::app {

// The answer to one command: a JSON result, or a rejection text. Called exactly once, on the
// dispatching thread for the commands that run at once and on a task's thread for the others.
using Reply = std::function<void(Result<nlohmann::json>)>;

// The string arguments of one call, by key; holds exactly the keys of its command's row.
using CommandArgs = std::map<std::string, std::string, std::less<>>;

struct CommandRow {
    enum class Runs { at_once, on_task };
    using Handler = std::function<Result<nlohmann::json>(const CommandArgs&)>;

    std::string_view name;
    // Looked up in this order; each must be a JSON string.
    std::vector<std::string_view> keys;
    Runs runs;
    Handler handler;
};

struct CommandOptions {
    // How long quit_app leaves the tracking window alive after closing the main window.
    std::chrono::milliseconds quit_delay{1500};
};

// The commands the page may call, by exact name. Each row carries its handler; dispatch only
// checks the arguments and runs the handler at once or on a task, as the row says.
class CommandTable {
public:
    CommandTable(Host& host, InstallPlan plan, CommandOptions options = {});
    // Waits for the commands still running on tasks.
    ~CommandTable();
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    void dispatch(std::string_view name, const nlohmann::json& args, Reply reply);

    // The "init" answer for a TRACE_URL value: {"env":{"traceURL":"..."}} as compact text.
    static std::string init_text(const std::string& trace_url);

private:
    Host& host_;
    const InstallPlan plan_;
    CommandOptions options_;
    std::vector<CommandRow> rows_;
    std::mutex tasks_mutex_;
    std::vector<Task<void>> tasks_;
};

// The arguments of `keys`, or the rejection naming the first missing or mistyped one.
Result<CommandArgs> take_string_args(std::string_view command, const nlohmann::json& args,
                                     const std::vector<std::string_view>& keys);

// The tracking window's navigation to `url`: the URL enters the script as a JSON string literal,
// so no character of it can end the literal or add script of its own.
std::string tracer_script(const std::string& url);

}  // namespace oi::app
