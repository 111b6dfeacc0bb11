#include "app/headless.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/events.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/process.h"
#include "core/product.h"

namespace oi::app {

namespace {

void write_stderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string human_bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 3) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

HeadlessHost::HeadlessHost(bool terminal) : terminal_(terminal) {}

Status HeadlessHost::emit(std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    if (event == kInstallFinished) finished_ = payload_json;
    if (!terminal_) {
        write_stderr(std::string(event) + " " + payload_json + "\n");
    } else if (event == kInstallStateChanged) {
        draw_progress(payload_json);
    } else {
        write_stderr("\n");
    }
    return {};
}

void HeadlessHost::draw_progress(const std::string& payload_json) {
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return;
    std::string line = "\r\x1b[2K" + payload.value("state", std::string());
    if (payload["role"].is_string()) line += " " + payload["role"].get<std::string>();
    if (payload["progress"].is_number()) {
        const double progress = payload["progress"].get<double>();
        char percent[16];
        std::snprintf(percent, sizeof percent, " %5.1f%%", progress);
        line += percent;
        if (payload["state"] == "Downloading" && payload["total_bytes"].is_number()) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            const double bytes = progress / 100.0 * payload["total_bytes"].get<double>();
            if (seconds > 0 && std::isfinite(bytes)) line += "  " + human_bytes(bytes / seconds) + "/s";
        }
    }
    write_stderr(line);
}

Status HeadlessHost::run_script(std::string_view window, const std::string&) {
    return fail("no window " + std::string(window) + " in a headless run");
}

bool HeadlessHost::close_window(std::string_view) { return false; }

void HeadlessHost::exit(int status) { exit_process(status); }

std::optional<std::string> HeadlessHost::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::string profile_install_args() {
    return nlohmann::json{{"name", product::kProfileName},       {"appId", product::kProfileAppId},
                          {"feedUrl", product::kProfileFeedUrl}, {"business", product::kProfileBusiness},
                          {"product", product::kProfileApp},     {"brand", product::kProfileBrand}}
        .dump();
}

int run_headless(const std::vector<std::string>& args) {
    auto log_file = setup_logging(log::threshold_from_args(args));
    if (!log_file) {
        write_stderr("online-installer: cannot start: failed to set up logging: " + log_file.error().message + "\n");
        return 2;
    }
    HeadlessHost host(::isatty(STDERR_FILENO) == 1);
    std::promise<Result<nlohmann::json>> answer;
    {
        CommandTable commands(host);
        commands.dispatch("install", nlohmann::json::parse(profile_install_args()),
                          [&answer](Result<nlohmann::json> result) { answer.set_value(std::move(result)); });
    }
    auto answered = answer.get_future().get();
    if (!answered) {
        write_stderr("online-installer: cannot start: " + answered.error().message + "\n");
        return 2;
    }
    const auto finished = host.finished();
    if (!finished) {
        write_stderr("online-installer: cannot start: another install is running\n");
        return 2;
    }
    const auto result = nlohmann::json::parse(*finished, nullptr, false);
    if (!result.is_discarded() && result.value("error", true) == false) return 0;
    if (!result.is_discarded() && result["message"].is_string())
        write_stderr(result["message"].get<std::string>() + "\n");
    return 1;
}

}  // namespace oi::app
