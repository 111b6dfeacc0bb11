// The installer window on Linux: GTK 3 windows with WebKitGTK views showing the compiled-in page
// files. This is the only code that includes GTK or WebKit; everything else reaches the windows
// through the app::Host interface, from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "app/commands.h"
#include "app/events.h"
#include "app/host.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/process.h"
#include "core/product.h"
#include "shell/assets.h"
#include "shell/event_queue.h"
#include "shell/language.h"
#include "shell/window.h"

namespace oi::shell {

namespace {

using nlohmann::json;

// Page files are served under this scheme and origin only; the bridge answers no other origin.
constexpr const char* kScheme = "installer";
constexpr std::string_view kOrigin = "installer://app/";
constexpr const char* kChannel = "oi";

// Holds `toplevel` at exactly `width` x `height`, which the user cannot change either: its smallest
// and largest size are one. gtk_window_set_resizable(FALSE) would not do: such a window takes its
// child's natural size, and a web view's natural height is its content's (over 1000 pixels while
// the page is still laying out), so the window grew, and a page as tall as its viewport kept it so.
void hold_size(GtkWidget* toplevel, GtkWidget* view, int width, int height) {
    gtk_widget_set_size_request(view, width, height);
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(toplevel), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(toplevel), width, height);
}

constexpr int kMainWidth = 586;
constexpr int kMainHeight = 380;

// The tracking window's web process may grow to this size; past it the engine ends the process
// and the window is made anew. A tracking page is a beacon, and whatever the network sends it
// must not take the machine's memory.
constexpr guint kTrackerMemoryLimitMiB = 512;
constexpr double kTrackerMemoryPollSeconds = 1.0;

// After a successful install the page asks to quit 300 ms later. A page that cannot any more (its
// web process gone, hung or blank) must not keep the installer running with nothing to show: the
// shell quits for it once this much time has passed without the request.
constexpr guint kQuitBackstopMs = 5000;

// Pages load their own files and nothing else: no foreign scripts, frames or form targets, even
// if a page file or a string it shows were ever crafted to try.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// Runs `work` on the main thread from the main loop. GTK and WebKit may only be touched there;
// g_main_context_invoke would run the work on the calling thread before the loop has started.
void on_main_thread(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool shows_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

// The engine hands URIs over normalised, with the scheme in lower case.
bool is_web_uri(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

std::string tracer_start_page() { return std::string(kOrigin) + "trace.html"; }

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on request";
    }
    return "for an unknown reason";
}

void run_in_view(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

struct Window {
    GtkWidget* toplevel = nullptr;
    WebKitWebView* view = nullptr;
};

class GtkShell final : public app::Host {
public:
    explicit GtkShell(bool automation) : automation_(automation) {}

    Status open(WebKitWebContext* context, WebKitWebContext* tracker_context);

    // Host: callable from any thread.
    Status emit(std::string_view event, const std::string& payload_json) override;
    Status run_script(std::string_view window, const std::string& script) override;
    bool close_window(std::string_view window) override;
    void exit(int status) override;

private:
    Window make_main_window(WebKitWebContext* context);
    Result<Window> make_tracer_window();
    void add_window(std::string_view label, Window window);
    void deliver_events();
    void request_close();
    void quit_for_page();
    void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
    void renew_tracer(WebKitWebView* ended);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void set_size(int width, int height);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer self);
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self);
    static gboolean on_tracer_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_tracer_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer);
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    const bool automation_;
    std::unique_ptr<app::CommandTable> commands_;
    EventQueue events_;

    // Main thread only.
    std::map<std::string, Window, std::less<>> windows_;
    // The tracking window's own context: its pages come from the network, so they get a web
    // process of their own, and nothing they do there can take the main view's with it.
    WebKitWebContext* tracker_context_ = nullptr;
    bool install_succeeded_ = false;
    bool quit_requested_ = false;

    // The labels of the windows that exist or are being created, for the other threads: a
    // window counts as gone from the moment close_window takes it.
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
};

// The page's command calls, answered exactly once from whichever thread the command ends on.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Result<json>& result) {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply_, result.error().message.c_str());
            return;
        }
        const std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

std::thread::id main_thread;

app::Reply reply_to(WebKitScriptMessageReply* reply, JSCValue* value) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    return [pending](Result<json> result) {
        if (std::this_thread::get_id() == main_thread) {
            pending->answer(result);
            return;
        }
        on_main_thread([pending, result = std::move(result)] { pending->answer(result); });
    };
}

Status GtkShell::emit(std::string_view event, const std::string& payload_json) {
    if (events_.push(std::string(event), payload_json)) on_main_thread([this] { deliver_events(); });
    return {};
}

void GtkShell::deliver_events() {
    const auto batch = events_.take_all();
    if (batch.empty()) return;
    // One script per batch; payloads are JSON texts made by the back end, and JSON is a
    // JavaScript expression.
    std::string script = "window.__oiBridge&&window.__oiBridge.deliver([";
    bool succeeded = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) script += ',';
        script += '[' + json(batch[i].event).dump() + ',' + batch[i].payload_json + ']';
        if (batch[i].event == app::kInstallFinished) {
            const json result = json::parse(batch[i].payload_json, nullptr, false);
            succeeded = result.is_object() && result.value("error", true) == false;
        }
    }
    script += "])";
    for (const auto& [label, window] : windows_)
        if (shows_own_page(window.view)) run_in_view(window.view, script);
    if (succeeded && !install_succeeded_) {
        install_succeeded_ = true;
        g_timeout_add(
            kQuitBackstopMs,
            +[](gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                if (!shell->quit_requested_) {
                    log::app().warn("the page did not ask to quit after the successful install; quitting for it");
                    shell->quit_for_page();
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

void GtkShell::quit_for_page() {
    if (quit_requested_) return;
    quit_requested_ = true;
    // The same quit as the page's own: the main window goes at once, the tracking window stays
    // for its last visit, then the process ends with status 0.
    commands_->dispatch("quit_app", json::object(), [](Result<json>) {});
}

Status GtkShell::run_script(std::string_view window, const std::string& script) {
    {
        std::lock_guard lock(labels_mutex_);
        if (!labels_.contains(window)) return fail("no window " + std::string(window));
    }
    on_main_thread([this, label = std::string(window), script] {
        if (auto found = windows_.find(label); found != windows_.end()) run_in_view(found->second.view, script);
    });
    return {};
}

bool GtkShell::close_window(std::string_view window) {
    {
        std::lock_guard lock(labels_mutex_);
        auto found = labels_.find(window);
        if (found == labels_.end()) return false;
        labels_.erase(found);
    }
    on_main_thread([this, label = std::string(window)] {
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        GtkWidget* toplevel = found->second.toplevel;
        windows_.erase(found);
        gtk_widget_destroy(toplevel);
    });
    return true;
}

void GtkShell::exit(int status) {
    on_main_thread([status] { exit_process(status); });
}

void GtkShell::add_window(std::string_view label, Window window) {
    windows_.emplace(std::string(label), window);
    std::lock_guard lock(labels_mutex_);
    labels_.emplace(label);
}

void GtkShell::request_close() {
    auto found = windows_.find(app::kMainWindow);
    if (found == windows_.end() || !shows_own_page(found->second.view)) return;
    // The page decides; without a page listening the window simply stays.
    run_in_view(found->second.view, "window.__oiBridge&&window.__oiBridge.closeRequested()");
}

void GtkShell::set_size(int width, int height) {
    auto found = windows_.find(app::kMainWindow);
    if (found == windows_.end()) return;
    hold_size(found->second.toplevel, GTK_WIDGET(found->second.view), width, height);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->request_close();
    return TRUE;
}

gboolean GtkShell::on_key(GtkWidget*, GdkEventKey* key, gpointer self) {
    // The standard menu's actions by their shortcuts, without a menu bar taking room from the
    // page's fixed layout: Quit ends the installer at once, Close Window asks the page.
    if ((key->state & GDK_CONTROL_MASK) == 0) return FALSE;
    const guint keyval = gdk_keyval_to_lower(key->keyval);
    if (keyval == GDK_KEY_q) {
        log::app().info("quit from the menu");
        exit_process(0);
    }
    if (keyval == GDK_KEY_w) {
        static_cast<GtkShell*>(self)->request_close();
        return TRUE;
    }
    return FALSE;
}

gboolean GtkShell::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // The main window shows the installer's own pages and nothing else: no link, script or
    // frame may take it (and the bridge) elsewhere, and no new windows open.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(kOrigin))
        return FALSE;
    log::app().info("refused to open {}", uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkShell::on_tracer_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Tracking pages are web pages: a link, form or script that leads anywhere else (about:,
    // the installer's own pages, a local file) is not followed, nor is a new window opened.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_web_uri(target) || target == tracer_start_page()))
        return FALSE;
    log::app().warn("tracking window refused to open {}", target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkShell::on_tracer_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
    // A server redirect to another scheme never reaches the policy decision: the engine stops it
    // itself and the load fails with the refused location. (A redirect to a file: location makes
    // this engine end the web process instead, which is why the tracker has a process of its own.)
    const std::string_view target = uri != nullptr ? uri : "";
    if (!is_web_uri(target))
        log::app().warn("tracking window refused to open {} ({})", target, error != nullptr ? error->message : "");
    // No error page: nobody sees this window, and loading one would supersede the next tracking
    // visit if that came in the meantime.
    return TRUE;
}

void GtkShell::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    static_cast<GtkShell*>(self)->on_process_ended(view, reason);
}

void GtkShell::on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    const auto main = windows_.find(app::kMainWindow);
    if (main != windows_.end() && main->second.view == view) {
        if (install_succeeded_) {
            // Reloading would start the page, and with it an install, once more.
            log::app().warn("web process of the main window ended after the successful install: {}; quitting",
                            termination_text(reason));
            quit_for_page();
            return;
        }
        log::app().warn("web process of the main window ended: {}; reloading its page", termination_text(reason));
        webkit_web_view_reload(view);
        return;
    }
    log::app().warn("web process of the tracking window ended: {}; making the window anew", termination_text(reason));
    // Not from inside the view's own signal: the view goes with its window.
    g_object_ref(view);
    on_main_thread([this, view] {
        renew_tracer(view);
        g_object_unref(view);
    });
}

void GtkShell::renew_tracer(WebKitWebView* ended) {
    auto found = windows_.find(app::kTracerWindow);
    // Closed meanwhile, or already made anew.
    if (found == windows_.end() || found->second.view != ended) return;
    auto renewed = make_tracer_window();
    if (!renewed) {
        log::app().error("cannot make the tracking window anew: {}", renewed.error().message);
        return;
    }
    GtkWidget* old = found->second.toplevel;
    found->second = *renewed;
    gtk_widget_destroy(old);
}

gboolean GtkShell::on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    static_cast<GtkShell*>(self)->on_message(value, reply);
    return TRUE;
}

void GtkShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto answer = reply_to(reply, value);
    auto found = windows_.find(app::kMainWindow);
    // Only the main window's view has the bridge; this also holds it to the installer's own
    // pages should a foreign document ever get into that view.
    if (found == windows_.end() || !shows_own_page(found->second.view)) {
        answer(fail("the installer's commands are not available to this page"));
        return;
    }
    char* text = jsc_value_to_json(value, 0);
    const json message = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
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
            set_size(static_cast<int>(width), static_cast<int>(height));
            answer(json(nullptr));
            return;
        }
    }
    answer(fail("malformed message to the installer window"));
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, product::kInstallerName);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // A session drives the one main window; it never gets a window of its own.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) {
                         auto& windows = static_cast<GtkShell*>(shell)->windows_;
                         auto found = windows.find(app::kMainWindow);
                         return found != windows.end() ? found->second.view : nullptr;
                     }),
                     self);
}

Window GtkShell::make_main_window(WebKitWebContext* context) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::oi", G_CALLBACK(on_message_signal), this);
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
    // Files dropped on the window would become navigations; the installer takes none.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(toplevel), product::kInstallerName);
    gtk_window_set_position(GTK_WINDOW(toplevel), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));
    hold_size(toplevel, GTK_WIDGET(view), kMainWidth, kMainHeight);
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(toplevel, "key-press-event", G_CALLBACK(on_key), this);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "index.html").c_str());
    gtk_widget_show_all(toplevel);
    gtk_window_present(GTK_WINDOW(toplevel));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {toplevel, view};
}

Result<Window> GtkShell::make_tracer_window() {
    // A content manager without the bridge's handler: the tracking pages come from the network
    // and must not reach the installer's commands.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", tracker_context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (view == nullptr) return fail("cannot create the view of " + std::string(app::kTracerWindow));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_tracer_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_tracer_load_failed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, tracer_start_page().c_str());
    return Window{toplevel, view};
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = serve_asset(asset_table(), path != nullptr ? path : "");
    if (!file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Status GtkShell::open(WebKitWebContext* context, WebKitWebContext* tracker_context) {
    commands_ = std::make_unique<app::CommandTable>(*this);
    tracker_context_ = tracker_context;
    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    const std::string language = user_language_tag();
    const char* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // The tracking window starts on the blank page of the same files.
    webkit_web_context_register_uri_scheme(tracker_context, kScheme, serve_page_file, nullptr, nullptr);

    add_window(app::kMainWindow, make_main_window(context));
    auto tracer = make_tracer_window();
    if (!tracer) return fail(std::move(tracer).error());
    add_window(app::kTracerWindow, *tracer);
    return {};
}

// Nothing of the installer's web views outlives the process: no caches or cookies in the user's
// home.
WebKitWebContext* make_context(WebKitMemoryPressureSettings* memory) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(
        memory != nullptr ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                         "memory-pressure-settings", memory, nullptr)
                          : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    return context;
}

WebKitWebContext* make_tracker_context() {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, kTrackerMemoryLimitMiB);
    // Each threshold must stay above the one before it.
    webkit_memory_pressure_settings_set_strict_threshold(memory, 0.8);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.6);
    webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(memory, kTrackerMemoryPollSeconds);
    WebKitWebContext* context = make_context(memory);
    webkit_memory_pressure_settings_free(memory);
    return context;
}

int fatal(const std::string& cause) {
    std::fprintf(stderr, "%s failed to run: %s\n", product::kInstallerName, cause.c_str());
    return 1;
}

}  // namespace

int run_window(const std::vector<std::string>& args) {
    main_thread = std::this_thread::get_id();
    bool automation = false;
    for (const auto& arg : args) automation = automation || arg == "--automation";
    auto log_file = app::setup_logging(log::threshold_from_args(args));
    if (!log_file) return fatal("cannot set up logging: " + log_file.error().message);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return fatal("cannot open the display");
    WebKitWebContext* context = make_context(nullptr);
    WebKitWebContext* tracker_context = make_tracker_context();
    // The shell lives until the process ends.
    auto* shell = new GtkShell(automation);
    if (auto opened = shell->open(context, tracker_context); !opened) {
        gtk_main_iteration_do(FALSE);
        return fatal(opened.error().message);
    }
    gtk_main();
    return 0;
}

}  // namespace oi::shell
