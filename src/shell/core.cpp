#include "shell/core.h"

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "core/log.h"
#include "platform/platform.h"

namespace oi::shell {

namespace {

using nlohmann::json;

// The engines hand URIs over normalised, with the scheme in lower case.
bool is_web_uri(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

// The path of a page-scheme URI ("installer://app/a/b?q#f" is "/a/b"); a bare path stays itself.
std::string_view path_of(std::string_view uri) {
    if (const auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
        uri.remove_prefix(scheme_end + 3);
        const auto path_start = uri.find('/');
        uri = path_start == std::string_view::npos ? std::string_view{} : uri.substr(path_start);
    }
    return uri.substr(0, uri.find_first_of("?#"));
}

}  // namespace

std::string start_page(std::string_view window) {
    return std::string(kOrigin) + (window == app::kTracerWindow ? "trace.html" : "index.html");
}

bool has_bridge(std::string_view window) { return window == app::kMainWindow; }

Result<PageResponse> serve_page(std::span<const Asset> table, std::string_view uri) {
    OI_TRY(file, serve_asset(table, path_of(uri)));
    return PageResponse{std::move(file->content_type), std::string(kContentPolicy), std::move(file->body)};
}

ShellCore::ShellCore(ShellBackend& backend, app::InstallPlan plan, app::CommandOptions options)
    : backend_(backend), main_thread_(std::this_thread::get_id()) {
    commands_ = std::make_unique<app::CommandTable>(*this, std::move(plan), options);
}

ShellCore::~ShellCore() { commands_.reset(); }

void ShellCore::window_opened(std::string_view window) {
    open_.emplace(window);
    std::lock_guard lock(labels_mutex_);
    labels_.emplace(window);
}

bool ShellCore::shows_own_page(std::string_view window) {
    if (!open_.contains(window)) return false;
    const auto uri = backend_.page_uri(window);
    return uri && uri->starts_with(kOrigin);
}

void ShellCore::on_message(std::string_view window, std::string_view message_json, BridgeReply reply) {
    // Whichever thread a command ends on, the backend's reply object is touched on the main one.
    auto answer = [this, reply = std::move(reply)](Result<json> result) {
        Result<std::string> text =
            result ? Result<std::string>(result->dump(-1, ' ', false, json::error_handler_t::replace))
                   : fail(std::move(result).error());
        if (std::this_thread::get_id() == main_thread_) {
            reply(std::move(text));
            return;
        }
        backend_.post_to_main([reply, text = std::move(text)]() mutable { reply(std::move(text)); });
    };
    // Only the main window's view has the bridge; this also holds it to the installer's own pages
    // should a foreign document ever get into that view.
    if (!has_bridge(window) || !shows_own_page(window)) {
        answer(fail("the installer's commands are not available to this page"));
        return;
    }
    const json message = json::parse(message_json, nullptr, false);
    const std::string kind = message.is_object() ? message.value("kind", "") : "";
    if (kind == "invoke" && message.contains("command") && message["command"].is_string()) {
        if (message["command"] == "quit_app") quit_requested_ = true;
        commands_->dispatch(message["command"].get<std::string>(), message.value("args", json::object()),
                            std::move(answer));
        return;
    }
    if (kind == "setSize" && message.contains("width") && message["width"].is_number() && message.contains("height") &&
        message["height"].is_number()) {
        const double width = message["width"].get<double>();
        const double height = message["height"].get<double>();
        if (width >= 1 && height >= 1 && width <= 10000 && height <= 10000) {
            backend_.set_size(window, static_cast<int>(width), static_cast<int>(height));
            answer(json(nullptr));
            return;
        }
    }
    answer(fail("malformed message to the installer window"));
}

bool ShellCore::on_navigation(std::string_view window, std::string_view uri, NavigationKind kind) {
    if (window == app::kTracerWindow) {
        // Tracking pages are web pages: a link, form or script that leads anywhere else (about:,
        // the installer's own pages, a local file) is not followed, nor is a new window opened.
        if (kind == NavigationKind::navigation && uri == start_page(window)) return true;
        if (kind == NavigationKind::navigation && is_web_uri(uri)) {
            ++navigations_;
            // Redirects and the page's own navigations belong to the visit that led to them, and
            // get no time of their own; a visit asked for meanwhile gets its own.
            if (!visiting_ || visit_asked_) {
                visiting_ = true;
                visit_asked_ = false;
                const unsigned visit = ++visit_;
                backend_.post_after(kTrackingVisitBound, [this, visit, page = std::string(uri)] {
                    if (!visiting_ || visit_ != visit) return;
                    log::app().warn("tracking page {} still busy {} s after its visit began; ending it", page,
                                    kTrackingVisitBound.count() / 1000);
                    end_tracking_visit(true);
                });
            }
            return true;
        }
        log::app().warn("tracking window refused to open {}", uri);
        return false;
    }
    // The main window shows the installer's own pages and nothing else: no link, script or frame
    // may take it (and the bridge) elsewhere, and no new windows open.
    if (kind == NavigationKind::navigation && uri.starts_with(kOrigin)) return true;
    log::app().info("refused to open {}", uri);
    return false;
}

void ShellCore::on_load_failed(std::string_view window, std::string_view uri, std::string_view error) {
    if (window == app::kTracerWindow && !is_web_uri(uri))
        log::app().warn("tracking window refused to open {} ({})", uri, error);
}

void ShellCore::on_load_finished(std::string_view window, std::string_view uri) {
    if (window != app::kTracerWindow || !open_.contains(window)) return;
    if (uri == start_page(window)) {
        visiting_ = false;
        leaving_ = false;
        release_waiting_visit();
        return;
    }
    // The visit has been counted once its page has loaded; the page has nothing more to do
    // unless it goes on to another page within the grace.
    if (!visiting_ || leaving_) return;
    backend_.post_after(kTrackingPageGrace, [this, visit = visit_, seen = navigations_] {
        if (visiting_ && !leaving_ && visit_ == visit && navigations_ == seen) end_tracking_visit(false);
    });
}

void ShellCore::release_waiting_visit() {
    if (waiting_visits_.empty()) return;
    visit_asked_ = true;
    backend_.evaluate_script(app::kTracerWindow, waiting_visits_.front());
    waiting_visits_.pop_front();
    if (waiting_visits_.empty()) return;
    // The others wait for this visit to end; one that never starts (its location refused) must
    // not hold them back.
    backend_.post_after(kTrackingVisitBound, [this, released = ++released_] {
        if (released_ == released && !visiting_ && !leaving_) release_waiting_visit();
    });
}

void ShellCore::end_tracking_visit(bool force) {
    leaving_ = true;
    backend_.unload(app::kTracerWindow, force);
}

void ShellCore::on_close_request(std::string_view window) {
    // Only the main window asks its page; without a page listening the window simply stays.
    if (window != app::kMainWindow || !shows_own_page(window)) return;
    backend_.evaluate_script(window, "window.__oiBridge&&window.__oiBridge.closeRequested()");
}

void ShellCore::on_quit_shortcut() {
    log::app().info("quit from the menu");
    backend_.exit(0);
}

void ShellCore::on_process_ended(std::string_view window, std::string_view reason) {
    if (window == app::kMainWindow) {
        if (install_succeeded_) {
            // Reloading would start the page, and with it an install, once more.
            log::app().warn("web process of the main window ended after the successful install: {}; quitting", reason);
            quit_for_page();
            return;
        }
        log::app().warn("web process of the main window ended: {}; reloading its page", reason);
        backend_.reload(window);
        return;
    }
    log::app().warn("web process of the tracking window ended: {}; making the window anew", reason);
    // The new window starts on the blank page; the visit went with the process.
    leaving_ = true;
    backend_.renew(window);
}

Status ShellCore::emit(const app::Event& event) {
    if (events_.push(event)) backend_.post_to_main([this] { deliver_events(); });
    return {};
}

void ShellCore::deliver_events() {
    const auto batch = events_.take_all();
    if (batch.empty()) return;
    // One script per batch, where the events become JSON, which is a JavaScript expression.
    std::string script = "window.__oiBridge&&window.__oiBridge.deliver([";
    bool succeeded = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) script += ',';
        script += "[\"" + std::string(app::event_name(batch[i])) + "\"," + app::payload_json(batch[i]) + ']';
        if (const auto* result = std::get_if<app::InstallResult>(&batch[i])) succeeded = !result->error;
    }
    script += "])";
    for (const auto& window : open_)
        if (shows_own_page(window)) backend_.evaluate_script(window, script);
    if (succeeded && !install_succeeded_) {
        install_succeeded_ = true;
        const auto backstop = platform::screen_reader_running() ? kQuitBackstop + kReaderHold : kQuitBackstop;
        backend_.post_after(backstop, [this] {
            if (quit_requested_) return;
            log::app().warn("the page did not ask to quit after the successful install; quitting for it");
            quit_for_page();
        });
    }
}

void ShellCore::quit_for_page() {
    if (quit_requested_) return;
    quit_requested_ = true;
    // The same quit as the page's own: the main window goes at once, the tracking window stays
    // for its last visit, then the process ends with status 0.
    commands_->dispatch("quit_app", json::object(), [](Result<json>) {});
}

Status ShellCore::run_script(std::string_view window, const std::string& script) {
    {
        std::lock_guard lock(labels_mutex_);
        if (!labels_.contains(window)) return fail("no window " + std::string(window));
    }
    backend_.post_to_main([this, label = std::string(window), script] {
        if (!open_.contains(label)) return;
        if (label == app::kTracerWindow) {
            // A page on its way out would take the script with it; the blank page runs it once
            // loaded.
            if (leaving_ || !waiting_visits_.empty()) {
                if (waiting_visits_.size() == kWaitingVisits) waiting_visits_.pop_front();
                waiting_visits_.push_back(script);
                return;
            }
            visit_asked_ = true;
        }
        backend_.evaluate_script(label, script);
    });
    return {};
}

bool ShellCore::close_window(std::string_view window) {
    {
        std::lock_guard lock(labels_mutex_);
        auto found = labels_.find(window);
        if (found == labels_.end()) return false;
        labels_.erase(found);
    }
    backend_.post_to_main([this, label = std::string(window)] {
        if (open_.erase(label) > 0) backend_.close(label);
    });
    return true;
}

void ShellCore::exit(int status) {
    backend_.post_to_main([this, status] { backend_.exit(status); });
}

}  // namespace oi::shell
