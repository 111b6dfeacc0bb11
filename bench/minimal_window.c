/* The yardstick of bench/window.sh: the least a WebKitGTK 4.1 window needs to show a page of its
 * own from a custom scheme and hear from that page's first script. Whatever the installer's
 * window costs beyond this program is the installer's own doing.
 *
 * It prints "first script" on standard output once the page's script has posted its message, and
 * then stays until it is ended (the benchmark measures its memory with the page shown). */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title>"
    "<script type=\"module\">window.webkit.messageHandlers.bench.postMessage('first script');</script>"
    "</head><body><p>minimal window</p></body></html>";

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
    (void)unused;
    GInputStream *stream = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(page), "text/html");
    g_object_unref(stream);
}

/* The message's value is not needed: its arrival is the event being timed. */
static void on_message(WebKitUserContentManager *manager, gpointer result, gpointer unused) {
    (void)manager;
    (void)result;
    (void)unused;
    fputs("first script\n", stdout);
    fflush(stdout);
}

static gboolean on_delete(GtkWidget *widget, GdkEvent *event, gpointer unused) {
    (void)widget;
    (void)event;
    (void)unused;
    gtk_main_quit();
    return FALSE;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);

    WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(view);
    /* Connected before registering, so no message can arrive unheard. */
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    if (!webkit_user_content_manager_register_script_message_handler(content, "bench")) {
        fputs("cannot register the message handler\n", stderr);
        return 1;
    }
    /* The installer's window size, so both draw the same area. */
    gtk_widget_set_size_request(GTK_WIDGET(view), 586, 380);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal window");
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
    webkit_web_view_load_uri(view, "bench://app/index.html");
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
