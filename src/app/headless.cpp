/*
 * Runs an install with no window and reports it on standard error. run_headless sets up logging
 * first, then dispatches the install command with the built-in profile and waits for its answer.
 * Meanwhile the host receives the events, prints them and keeps the final result, which
 * run_headless reads afterwards to choose the exit status. A mutex guards both that result and the
 * output, since events may come from other threads.
 */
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
#include "core/strings.h"

namespace oi::app {

namespace {

void write_stderr(const std::string& text) {
    // A write may take only part of the text, so the loop resumes at the first unwritten byte; on
    // an error the rest is dropped.
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Divides by 1024 until the value fits its unit: 1536 becomes "1.5 KiB". GiB is the last unit, so
// larger values stay in it.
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

// Texts from outside (feed roles, server errors) as the page gets them: URLs' user information
// masked, bad UTF-8 replaced.
std::string shown_text(const std::string& given) {
    const std::string text = mask_url_userinfo(given);
    if (is_valid_utf8(text)) return text;
    // Dumping with the replace handler turns bad bytes into U+FFFD, and parsing the dump undoes
    // its quoting and escaping.
    return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

}  // namespace

HeadlessHost::HeadlessHost(bool terminal) : terminal_(terminal) {}

Status HeadlessHost::emit(const Event& event) {
    // Held through the write too, so that lines from different threads cannot mix.
    std::lock_guard lock(mutex_);
    if (const auto* result = std::get_if<InstallResult>(&event)) finished_ = *result;
    if (!terminal_) {
        write_stderr(std::string(event_name(event)) + " " + payload_json(event) + "\n");
    } else if (const auto* state = std::get_if<InstallStatePayload>(&event)) {
        draw_progress(*state);
    } else {
        // Events other than a state change end the progress line, so later text starts on a fresh
        // one.
        write_stderr("\n");
    }
    return {};
}

void HeadlessHost::draw_progress(const InstallStatePayload& payload) {
    // Returns to the first column and erases the line, so a shorter text leaves nothing of a
    // longer one behind.
    std::string line = "\r\x1b[2K" + std::string(state_name(payload.state));
    if (payload.role) line += " " + shown_text(*payload.role);
    if (payload.progress && std::isfinite(*payload.progress)) {
        const double progress = *payload.progress;
        char percent[16];
        std::snprintf(percent, sizeof percent, " %5.1f%%", progress);
        line += percent;
        if (payload.state == InstallState::Downloading && payload.total_bytes) {
            // The rate is an average since the host was made: 50% of 200 MiB after 10 seconds
            // gives "10.0 MiB/s".
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            const double bytes = progress / 100.0 * static_cast<double>(*payload.total_bytes);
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

std::optional<InstallResult> HeadlessHost::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::string profile_install_args() {
    return nlohmann::json{{"name", product::kProfileName},       {"appId", product::kProfileAppId},
                          {"feedUrl", product::kProfileFeedUrl}, {"business", product::kProfileBusiness},
                          {"product", product::kProfileApp},     {"brand", product::kProfileBrand}}
        .dump();
}

int run_headless(const std::vector<std::string>& args, InstallPlan plan) {
    auto log_file = setup_logging(log::threshold_from_args(args));
    if (!log_file) {
        write_stderr("online-installer: cannot start: failed to set up logging: " + log_file.error().message + "\n");
        return 2;
    }
    HeadlessHost host(::isatty(STDERR_FILENO) == 1);
    std::promise<Result<nlohmann::json>> answer;
    {
        CommandTable commands(host, std::move(plan));
        commands.dispatch("install", nlohmann::json::parse(profile_install_args()),
                          [&answer](Result<nlohmann::json> result) { answer.set_value(std::move(result)); });
    }
    auto answered = answer.get_future().get();
    if (!answered) {
        write_stderr("online-installer: cannot start: " + answered.error().message + "\n");
        return 2;
    }
    const auto finished = host.finished();
    // install_command returns without emitting install_finished when RUNNING_INSTALL is already
    // set, so an answer with no stored result means this run never began.
    if (!finished) {
        write_stderr("online-installer: cannot start: another install is running\n");
        return 2;
    }
    if (!finished->error) return 0;
    if (finished->message) write_stderr(shown_text(*finished->message) + "\n");
    return 1;
}

}  // namespace oi::app
