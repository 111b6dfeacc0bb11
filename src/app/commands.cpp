#include "app/commands.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/install_run.h"
#include "core/log.h"
#include "core/strings.h"
#include "install/state_files.h"
#include "platform/platform.h"

namespace oi::app {

namespace {

using nlohmann::json;

Result<json> log_command(const CommandArgs& args) {
    // The installer's own page writes these notes; they keep their line breaks.
    log::verbatim(log::app(), log::Level::info, args.at("message"));
    return json(nullptr);
}

Result<json> init_command(const std::string& trace_url) {
    log::app().info("start init installer app, {}", trace_url);
    return json(CommandTable::init_text(trace_url));
}

Result<json> install_app_command(const CommandArgs& args, const InstallPlan& plan, Host& host) {
    install_command(AppInfo{args.at("business"), args.at("product"), args.at("name"), args.at("appId"),
                            args.at("brand"), args.at("feedUrl")},
                    plan, host);
    return json(nullptr);
}

Result<json> quit_app_command(Host& host, std::chrono::milliseconds delay) {
    log::app().info("quit app");
    // Without the main window an earlier quit_app is already on its way to the exit.
    if (!host.close_window(kMainWindow)) return json(nullptr);
    // The tracking window stays alive meanwhile, so the last tracking page can still load.
    std::this_thread::sleep_for(delay);
    host.exit(0);
    return json(nullptr);
}

Result<json> post_state_to_tracer_command(const CommandArgs& args, Host& host) {
    const std::string& url = args.at("url");
    log::app().info("postStateToTracker {}", url);
    // Nothing learns about the visit; a tracking window that is gone (the shell is closing) is
    // no concern of the page's.
    (void)host.run_script(kTracerWindow, tracer_script(url));
    return json(nullptr);
}

Result<json> write_extra_app_info_command(const CommandArgs& args) {
    const std::string& info = args.at("info");
    if (info.empty()) return json(nullptr);
    log::app().info("write_extra_app_info {}", info);
    // The data directory exists after every successful install; without it there is nowhere
    // to write, and the page has nothing to do about that.
    if (auto data_root = install::get_appdata_dir(args.at("name"))) {
        // Logged for the bug report; the product runs without it and the install has succeeded.
        if (auto written = install::write_extra_app_info(*data_root, info); !written)
            log::app().error("write_extra_app_info failed: {}", written.error().message);
    }
    return json(nullptr);
}

}  // namespace

CommandTable::CommandTable(Host& host, InstallPlan plan, CommandOptions options)
    : host_(host), plan_(std::move(plan)), options_(options) {
    using Runs = CommandRow::Runs;
    rows_ = {
        {"log", {"message"}, Runs::at_once, log_command},
        {"init", {}, Runs::at_once, [this](const CommandArgs&) { return init_command(plan_.trace_url); }},
        {"install",
         {"name", "appId", "feedUrl", "business", "product", "brand"},
         Runs::on_task,
         [this](const CommandArgs& args) { return install_app_command(args, plan_, host_); }},
        {"quit_app",
         {},
         Runs::on_task,
         [this](const CommandArgs&) { return quit_app_command(host_, options_.quit_delay); }},
        {"post_state_to_tracer",
         {"url"},
         Runs::at_once,
         [this](const CommandArgs& args) { return post_state_to_tracer_command(args, host_); }},
        {"write_extra_app_info", {"name", "info"}, Runs::at_once, write_extra_app_info_command},
        // Whether the page's outcome must stay on screen until a screen reader has said it.
        {"screen_reader_running",
         {},
         Runs::at_once,
         [](const CommandArgs&) { return Result<json>(json(platform::screen_reader_running())); }},
    };
}

Result<CommandArgs> take_string_args(std::string_view command, const json& args,
                                     const std::vector<std::string_view>& keys) {
    CommandArgs values;
    for (std::string_view key : keys) {
        const auto found = args.is_object() ? args.find(key) : args.end();
        if (found == args.end())
            return fail(ErrorKind::command, "invalid args `" + std::string(key) + "` for command `" +
                                                std::string(command) + "`: command " + std::string(command) +
                                                " missing required key " + std::string(key));
        if (!found->is_string())
            return fail(ErrorKind::command,
                        "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                            "`: invalid type: " + std::string(found->type_name()) + ", expected a string");
        values.emplace(std::string(key), found->get<std::string>());
    }
    return values;
}

std::string CommandTable::init_text(const std::string& trace_url) {
    return json{{"env", {{"traceURL", trace_url}}}}.dump();
}

std::string tracer_script(const std::string& url) {
    return "window.location.replace(" + json(url).dump(-1, ' ', false, json::error_handler_t::replace) + ");";
}

CommandTable::~CommandTable() {
    std::lock_guard lock(tasks_mutex_);
    // Each task answered the page itself, failure included; here it only has to end.
    for (auto& task : tasks_) (void)task.join();
}

void CommandTable::dispatch(std::string_view name, const json& args, Reply reply) {
    const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const CommandRow& r) { return r.name == name; });
    if (row == rows_.end()) {
        reply(fail(ErrorKind::command, "command " + std::string(name) + " not found"));
        return;
    }
    // The arguments are taken where the command runs, so a task's call is checked inside it.
    auto run = [row = &*row, args, reply] {
        auto values = take_string_args(row->name, args, row->keys);
        if (!values) {
            reply(fail(values.error()));
            return;
        }
        Result<json> answer;
        try {
            answer = row->handler(*values);
        } catch (const std::exception& e) {
            // Every accepted call is answered, also when its handler throws.
            answer = fail("command " + std::string(row->name) + " failed: " + e.what());
        }
        reply(std::move(answer));
    };
    if (row->runs == CommandRow::Runs::at_once) {
        run();
        return;
    }
    auto task = Task<void>::spawn(std::move(run));
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
}

}  // namespace oi::app
