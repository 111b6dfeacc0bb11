#include "app/commands.h"

#include <algorithm>
#include <cstdlib>

#include "app/install_run.h"
#include "core/log.h"
#include "core/strings.h"

namespace oi::app {

namespace {

struct CommandRow {
    std::string_view name;
    std::vector<std::string_view> keys;
    bool on_task;
};

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = {
        {"log", {"message"}, false},
        {"init", {}, false},
        {"install", {"name", "appId", "feedUrl", "business", "product", "brand"}, true},
        {"quit_app", {}, true},
        {"post_state_to_tracer", {"url"}, false},
        {"write_extra_app_info", {"name", "info"}, false},
    };
    return table;
}

}  // namespace

Result<std::vector<std::string>> take_string_args(std::string_view command, const nlohmann::json& args,
                                                  const std::vector<std::string_view>& keys) {
    std::vector<std::string> values;
    for (std::string_view key : keys) {
        const auto found = args.is_object() ? args.find(key) : args.end();
        if (found == args.end())
            return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                        "`: command " + std::string(command) + " missing required key " + std::string(key));
        if (!found->is_string())
            return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                        "`: invalid type: " + std::string(found->type_name()) + ", expected a string");
        values.push_back(found->get<std::string>());
    }
    return values;
}

std::string CommandTable::init_text(const std::string& trace_url) {
    return nlohmann::json{{"env", {{"traceURL", trace_url}}}}.dump();
}

CommandTable::~CommandTable() {
    std::lock_guard lock(tasks_mutex_);
    for (auto& task : tasks_) (void)task.join();
}

void CommandTable::dispatch(std::string_view name, const nlohmann::json& args, Reply reply) {
    const auto& table = command_table();
    const auto row = std::find_if(table.begin(), table.end(), [&](const CommandRow& s) { return s.name == name; });
    if (row == table.end()) {
        reply(fail("command " + std::string(name) + " not found"));
        return;
    }
    if (name == "install") {
        // The arguments are taken inside the task, before the body starts.
        auto task = Task<void>::spawn([this, args, reply, keys = row->keys] {
            auto values = take_string_args("install", args, keys);
            if (!values) {
                reply(fail(values.error()));
                return;
            }
            const auto& v = *values;
            install_command(AppInfo{v[3], v[4], v[0], v[1], v[5], v[2]}, host_);
            reply(nlohmann::json(nullptr));
        });
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
        return;
    }
    auto values = take_string_args(name, args, row->keys);
    if (!values) {
        reply(fail(values.error()));
        return;
    }
    if (name == "log") {
        log::app().info("{}", (*values)[0]);
        reply(nlohmann::json(nullptr));
    } else if (name == "init") {
        const char* value = std::getenv("TRACE_URL");
        const std::string trace_url = value != nullptr && is_valid_utf8(value) ? value : "";
        log::app().info("start init installer app, {}", trace_url);
        reply(nlohmann::json(init_text(trace_url)));
    } else {
        // The window commands arrive with the webview shell; without a window there is nothing
        // for them to act on.
        reply(fail("command " + std::string(name) + " needs the installer window"));
    }
}

}  // namespace oi::app
