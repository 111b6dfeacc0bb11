// The installer window on Linux: GTK 3 windows with WebKitGTK views showing the compiled-in page
// files. This is the only code that includes GTK or WebKit, and it holds nothing but what is
// theirs: what the windows do is decided by the shell core (shell/core.h), which this backend
// drives.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/host.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/process.h"
#include "core/product.h"
#include "shell/assets.h"
#include "shell/backend.h"
#include "shell/core.h"
#include "shell/window.h"

namespace oi::shell {

namespace {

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

constexpr double kTrackerMemoryPollSeconds = 1.0;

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

// The GTK windows and WebKitGTK views of the shell core: everything they report goes to the core,
// and the core's decisions come back as calls on this backend.
class GtkBackend final : public ShellBackend {
public:
    GtkBackend(bool automation, app::InstallPlan plan, std::string language)
        : automation_(automation), language_(std::move(language)), core_(*this, std::move(plan)) {}

    Status open(WebKitWebContext* context, WebKitWebContext* tracker_context);

    // ShellBackend.
    void post_to_main(std::function<void()> work) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    std::optional<std::string> page_uri(std::string_view window) override;
    void evaluate_script(std::string_view window, const std::string& script) override;
    void close(std::string_view window) override;
    void set_size(std::string_view window, int width, int height) override;
    void reload(std::string_view window) override;
    void unload(std::string_view window, bool force) override;
    void renew(std::string_view window) override;
    void exit(int status) override;

private:
    Window make_main_window(WebKitWebContext* context);
    Result<Window> make_tracer_window();
    void add_window(std::string_view label, Window window);
    // The label of the window whose view is `view`; empty when it has none (any more).
    std::string_view label_of(WebKitWebView* view) const;
    void renew_tracer(WebKitWebView* ended);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer self);
    static gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri, GError* error, gpointer self);
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    const bool automation_;
    // The user's language, the first the web views ask pages for.
    const std::string language_;
    // Main thread only.
    std::map<std::string, Window, std::less<>> windows_;
    // The tracking window's own context: its pages come from the network, so they get a web
    // process of their own, and nothing they do there can take the main view's with it.
    WebKitWebContext* tracker_context_ = nullptr;
    // The view whose load was just cancelled by a newer one: its "finished" is not the newer load's.
    WebKitWebView* cancelled_ = nullptr;
    // Last: commands still running when it goes may call back into the backend.
    ShellCore core_;
};

// The page's command calls, answered exactly once on the main thread.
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

    void answer(const Result<std::string>& result) {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply_, result.error().message.c_str());
            return;
        }
        JSCValue* value = jsc_value_new_from_json(context_, result->c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

void GtkBackend::post_to_main(std::function<void()> work) { on_main_thread(std::move(work)); }

void GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::optional<std::string> GtkBackend::page_uri(std::string_view window) {
    auto found = windows_.find(window);
    if (found == windows_.end()) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(found->second.view);
    if (uri == nullptr) return std::nullopt;
    return std::string(uri);
}

void GtkBackend::evaluate_script(std::string_view window, const std::string& script) {
    if (auto found = windows_.find(window); found != windows_.end()) run_in_view(found->second.view, script);
}

void GtkBackend::close(std::string_view window) {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    GtkWidget* toplevel = found->second.toplevel;
    windows_.erase(found);
    gtk_widget_destroy(toplevel);
}

void GtkBackend::set_size(std::string_view window, int width, int height) {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    hold_size(found->second.toplevel, GTK_WIDGET(found->second.view), width, height);
}

void GtkBackend::reload(std::string_view window) {
    if (auto found = windows_.find(window); found != windows_.end()) webkit_web_view_reload(found->second.view);
}

void GtkBackend::unload(std::string_view window, bool force) {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    WebKitWebView* view = found->second.view;
    // The engine starts a fresh web process for the load that follows.
    if (force) webkit_web_view_terminate_web_process(view);
    webkit_web_view_load_uri(view, start_page(window).c_str());
}

void GtkBackend::renew(std::string_view window) {
    auto found = windows_.find(window);
    if (found == windows_.end() || window != app::kTracerWindow) return;
    WebKitWebView* view = found->second.view;
    // Not from inside the view's own signal: the view goes with its window.
    g_object_ref(view);
    on_main_thread([this, view] {
        renew_tracer(view);
        g_object_unref(view);
    });
}

void GtkBackend::exit(int status) { exit_process(status); }

void GtkBackend::add_window(std::string_view label, Window window) {
    windows_.emplace(std::string(label), window);
    core_.window_opened(label);
}

std::string_view GtkBackend::label_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows_)
        if (window.view == view) return label;
    return {};
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkBackend*>(self)->core_.on_close_request(app::kMainWindow);
    return TRUE;
}

gboolean GtkBackend::on_key(GtkWidget*, GdkEventKey* key, gpointer self) {
    // The standard menu's actions by their shortcuts, without a menu bar taking room from the
    // page's fixed layout: Quit ends the installer at once, Close Window asks the page.
    if ((key->state & GDK_CONTROL_MASK) == 0) return FALSE;
    const guint keyval = gdk_keyval_to_lower(key->keyval);
    if (keyval == GDK_KEY_q) static_cast<GtkBackend*>(self)->core_.on_quit_shortcut();
    if (keyval == GDK_KEY_w) {
        static_cast<GtkBackend*>(self)->core_.on_close_request(app::kMainWindow);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkBackend::on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* backend = static_cast<GtkBackend*>(self);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationKind kind =
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? NavigationKind::navigation : NavigationKind::new_window;
    // A view that is no window's any more (being replaced) goes nowhere.
    const std::string_view label = backend->label_of(view);
    const std::string_view window = label.empty() ? app::kTracerWindow : label;
    if (backend->core_.on_navigation(window, uri != nullptr ? uri : "", kind)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkBackend::on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri, GError* error,
                                    gpointer self) {
    // A server redirect to another scheme never reaches the policy decision: the engine stops it
    // itself and the load fails with the refused location. (A redirect to a file: location makes
    // this engine end the web process instead, which is why the tracker has a process of its own.)
    auto* backend = static_cast<GtkBackend*>(self);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) backend->cancelled_ = view;
    const std::string_view label = backend->label_of(view);
    backend->core_.on_load_failed(label.empty() ? app::kTracerWindow : label, uri != nullptr ? uri : "",
                                  error != nullptr ? error->message : "");
    // No error page: nobody sees this window, and loading one would supersede the next tracking
    // visit if that came in the meantime.
    return TRUE;
}

void GtkBackend::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    // Only unload() ends a process through the API, and it loads the start page itself.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* backend = static_cast<GtkBackend*>(self);
    const std::string_view label = backend->label_of(view);
    if (!label.empty()) backend->core_.on_process_ended(label, termination_text(reason));
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* backend = static_cast<GtkBackend*>(self);
    if (std::exchange(backend->cancelled_, nullptr) == view) return;
    const std::string_view label = backend->label_of(view);
    const char* uri = webkit_web_view_get_uri(view);
    if (!label.empty()) backend->core_.on_load_finished(label, uri != nullptr ? uri : "");
}

void GtkBackend::renew_tracer(WebKitWebView* ended) {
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

gboolean GtkBackend::on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    char* text = jsc_value_to_json(value, 0);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    // Only the main window's content manager has the channel.
    static_cast<GtkBackend*>(self)->core_.on_message(
        app::kMainWindow, message, [pending](const Result<std::string>& result) { pending->answer(result); });
    return TRUE;
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, product::kInstallerName);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // A session drives the one main window; it never gets a window of its own.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer backend) {
                         auto& windows = static_cast<GtkBackend*>(backend)->windows_;
                         auto found = windows.find(app::kMainWindow);
                         return found != windows.end() ? found->second.view : nullptr;
                     }),
                     self);
}

Window GtkBackend::make_main_window(WebKitWebContext* context) {
    const std::string channel(kChannel);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_message_signal),
                     this);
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
    webkit_web_view_load_uri(view, start_page(app::kMainWindow).c_str());
    gtk_widget_show_all(toplevel);
    gtk_window_present(GTK_WINDOW(toplevel));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {toplevel, view};
}

Result<Window> GtkBackend::make_tracer_window() {
    // A content manager without the bridge's handler: the tracking pages come from the network
    // and must not reach the installer's commands.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", tracker_context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (view == nullptr) return fail("cannot create the view of " + std::string(app::kTracerWindow));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, start_page(app::kTracerWindow).c_str());
    return Window{toplevel, view};
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto file = serve_page(asset_table(), uri != nullptr ? uri : "");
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
    soup_message_headers_append(headers, "Content-Security-Policy", file->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Status GtkBackend::open(WebKitWebContext* context, WebKitWebContext* tracker_context) {
    tracker_context_ = tracker_context;
    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    const char* languages[] = {language_.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The tracking window starts on the blank page of the same files.
    webkit_web_context_register_uri_scheme(tracker_context, scheme.c_str(), serve_page_file, nullptr, nullptr);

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

int run_window(const std::vector<std::string>& args, app::InstallPlan plan, const std::string& language) {
    bool automation = false;
    for (const auto& arg : args) automation = automation || arg == "--automation";
    auto log_file = app::setup_logging(log::threshold_from_args(args));
    if (!log_file) return fatal("cannot set up logging: " + log_file.error().message);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return fatal("cannot open the display");
    WebKitWebContext* context = make_context(nullptr);
    WebKitWebContext* tracker_context = make_tracker_context();
    // The shell lives until the process ends.
    auto* shell = new GtkBackend(automation, std::move(plan), language);
    if (auto opened = shell->open(context, tracker_context); !opened) {
        gtk_main_iteration_do(FALSE);
        return fatal(opened.error().message);
    }
    gtk_main();
    return 0;
}

}  // namespace oi::shell
