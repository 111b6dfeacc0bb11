#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/host.h"
#include "core/task.h"

namespace oi::app {

// The answer to one command: a JSON result, or a rejection text. Called exactly once, on the
// dispatching thread for the commands that run at once and on a task's thread for the others.
using Reply = std::function<void(Result<nlohmann::json>)>;

// The commands the page may call, by exact name. Arguments are looked up in table order and each
// must be a JSON string; the first missing or mistyped one rejects the call before it runs.
class CommandTable {
public:
    explicit CommandTable(Host& host) : host_(host) {}
    // Waits for the commands still running on tasks.
    ~CommandTable();
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    void dispatch(std::string_view name, const nlohmann::json& args, Reply reply);

    // The "init" answer for a TRACE_URL value: {"env":{"traceURL":"..."}} as compact text.
    static std::string init_text(const std::string& trace_url);

private:
    Host& host_;
    std::mutex tasks_mutex_;
    std::vector<Task<void>> tasks_;
};

// The arguments, in table order, or the rejection naming the first bad one.
Result<std::vector<std::string>> take_string_args(std::string_view command, const nlohmann::json& args,
                                                  const std::vector<std::string_view>& keys);

}  // namespace oi::app
