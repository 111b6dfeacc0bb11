// The installer window on macOS: AppKit windows with WebKit views showing the compiled-in page
// files. Like the GTK backend it holds nothing but what is AppKit's and WebKit's: what the windows
// do is decided by the shell core (shell/core.h), which this backend drives. Written for ARC.

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
class MacBackend;
}

namespace {

NSString* ns_string(std::string_view text) {
    NSString* made = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return made != nil ? made : @"";
}

std::string std_string(NSString* text) {
    const char* bytes = text != nil ? [text UTF8String] : nullptr;
    return bytes != nullptr ? std::string(bytes) : std::string();
}

}  // namespace

// Each of these objects hands what AppKit or WebKit reports to the backend, which passes it on to
// the core; the core decides.

@interface OIWindowDelegate : NSObject <NSWindowDelegate> {
    oi::shell::MacBackend* _backend;
}
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend;
@end

@interface OIApplicationDelegate : NSObject <NSApplicationDelegate> {
    oi::shell::MacBackend* _backend;
}
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend;
@end

@interface OINavigationDelegate : NSObject <WKNavigationDelegate, WKUIDelegate> {
    oi::shell::MacBackend* _backend;
}
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend;
@end

@interface OIMessageHandler : NSObject <WKScriptMessageHandlerWithReply> {
    oi::shell::MacBackend* _backend;
}
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend;
@end

@interface OIPageFileHandler : NSObject <WKURLSchemeHandler>
@end

namespace oi::shell {

struct MacWindow {
    NSWindow* window = nil;
    WKWebView* view = nil;
};

// The AppKit windows and WebKit views of the shell core.
class MacBackend final : public ShellBackend {
public:
    explicit MacBackend(app::InstallPlan plan) : core_(*this, std::move(plan)) {
        window_delegate_ = [[OIWindowDelegate alloc] initWithBackend:this];
        navigation_delegate_ = [[OINavigationDelegate alloc] initWithBackend:this];
        message_handler_ = [[OIMessageHandler alloc] initWithBackend:this];
        page_files_ = [[OIPageFileHandler alloc] init];
    }

    void open() {
        add_window(app::kMainWindow, make_main_window());
        add_window(app::kTracerWindow, make_tracer_window());
    }

    ShellCore& core() { return core_; }

    // The label of the window whose view is `view`; empty when it has none (any more).
    std::string_view label_of(WKWebView* view) const {
        for (const auto& [label, window] : windows_)
            if (window.view == view) return label;
        return {};
    }

    // ShellBackend.
    void post_to_main(std::function<void()> work) override {
        auto job = std::make_shared<std::function<void()>>(std::move(work));
        dispatch_async(dispatch_get_main_queue(), ^{
          (*job)();
        });
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto job = std::make_shared<std::function<void()>>(std::move(work));
        const auto nanoseconds = static_cast<long long>(delay.count()) * static_cast<long long>(NSEC_PER_MSEC);
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, nanoseconds), dispatch_get_main_queue(), ^{
          (*job)();
        });
    }

    std::optional<std::string> page_uri(std::string_view window) override {
        auto found = windows_.find(window);
        if (found == windows_.end()) return std::nullopt;
        NSURL* url = found->second.view.URL;
        if (url == nil) return std::nullopt;
        return std_string([url absoluteString]);
    }

    void evaluate_script(std::string_view window, const std::string& script) override {
        auto found = windows_.find(window);
        if (found != windows_.end()) [found->second.view evaluateJavaScript:ns_string(script) completionHandler:nil];
    }

    void close(std::string_view window) override {
        auto found = windows_.find(window);
        if (found == windows_.end()) return;
        MacWindow closed = found->second;
        windows_.erase(found);
        closed.view.navigationDelegate = nil;
        closed.view.UIDelegate = nil;
        [closed.view stopLoading];
        [closed.window setDelegate:nil];
        [closed.window close];
    }

    void set_size(std::string_view window, int width, int height) override {
        auto found = windows_.find(window);
        if (found == windows_.end()) return;
        hold_size(found->second.window, width, height);
    }

    void reload(std::string_view window) override {
        auto found = windows_.find(window);
        if (found != windows_.end()) [found->second.view reload];
    }

    void renew(std::string_view window) override {
        auto found = windows_.find(window);
        if (found == windows_.end()) return;
        MacWindow old = found->second;
        MacWindow renewed = window == app::kMainWindow ? make_main_window() : make_tracer_window();
        found->second = renewed;
        old.view.navigationDelegate = nil;
        old.view.UIDelegate = nil;
        [old.window setDelegate:nil];
        [old.window close];
        core_.window_opened(window);
    }

    void exit(int status) override { exit_process(status); }

private:
    // A window the user cannot resize: its content's smallest and largest size are this one.
    static void hold_size(NSWindow* window, int width, int height) {
        const NSSize size = NSMakeSize(width, height);
        [window setContentMinSize:size];
        [window setContentMaxSize:size];
        [window setContentSize:size];
    }

    MacWindow make_main_window() {
        WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
        // Nothing of the installer's web views outlives the process: no caches or cookies in the
        // user's Library.
        configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
        [configuration setURLSchemeHandler:page_files_ forURLScheme:ns_string(kScheme)];
        [configuration.userContentController addScriptMessageHandlerWithReply:message_handler_
                                                                 contentWorld:[WKContentWorld pageWorld]
                                                                         name:ns_string(kChannel)];
        const NSRect frame = NSMakeRect(0, 0, kMainWidth, kMainHeight);
        WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:configuration];
        view.navigationDelegate = navigation_delegate_;
        view.UIDelegate = navigation_delegate_;

        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:frame
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        // The map holds the window; AppKit must not free it a second time on close.
        [window setReleasedWhenClosed:NO];
        [window setTitle:ns_string(product::kInstallerName)];
        [window setContentView:view];
        [window setDelegate:window_delegate_];
        hold_size(window, kMainWidth, kMainHeight);
        [window center];
        [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns_string(start_page(app::kMainWindow))]]];
        [window makeKeyAndOrderFront:nil];
        [window makeFirstResponder:view];
        return {window, view};
    }

    // Never shown. Its pages come from the network, so it has no message channel, and a data
    // store of its own: nothing it keeps is shared with the installer page.
    MacWindow make_tracer_window() {
        WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
        configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
        [configuration setURLSchemeHandler:page_files_ forURLScheme:ns_string(kScheme)];
        const NSRect frame = NSMakeRect(0, 0, kMainWidth, kMainHeight);
        WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:configuration];
        view.navigationDelegate = navigation_delegate_;
        view.UIDelegate = navigation_delegate_;
        NSWindow* window = [[NSWindow alloc] initWithContentRect:frame
                                                       styleMask:NSWindowStyleMaskBorderless
                                                         backing:NSBackingStoreBuffered
                                                           defer:YES];
        [window setReleasedWhenClosed:NO];
        [window setContentView:view];
        [view
            loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns_string(start_page(app::kTracerWindow))]]];
        return {window, view};
    }

    void add_window(std::string_view label, MacWindow window) {
        windows_[std::string(label)] = window;
        core_.window_opened(label);
    }

    // Main thread only.
    std::map<std::string, MacWindow, std::less<>> windows_;
    OIWindowDelegate* window_delegate_ = nil;
    OINavigationDelegate* navigation_delegate_ = nil;
    OIMessageHandler* message_handler_ = nil;
    OIPageFileHandler* page_files_ = nil;
    // Last: commands still running when it goes may call back into the backend.
    ShellCore core_;
};

}  // namespace oi::shell

@implementation OIWindowDelegate
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

// The close button and Cmd+W ask the page, which answers with close_window or not at all.
- (BOOL)windowShouldClose:(NSWindow*)sender {
    (void)sender;
    _backend->core().on_close_request(oi::app::kMainWindow);
    return NO;
}
@end

@implementation OIApplicationDelegate
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

// Quit in the menu (Cmd+Q) ends the installer at once, as Ctrl+Q does on Linux; the core ends the
// process, so AppKit's own termination never runs.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    _backend->core().on_quit_shortcut();
    return NSTerminateCancel;
}
@end

@implementation OINavigationDelegate
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

- (std::string_view)labelOf:(WKWebView*)view {
    // A view that is no window's any more (being replaced) is held to the tracking window's rules.
    const std::string_view label = _backend->label_of(view);
    return label.empty() ? oi::app::kTracerWindow : label;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    const std::string uri = std_string([navigationAction.request.URL absoluteString]);
    const auto kind = navigationAction.targetFrame == nil ? oi::shell::NavigationKind::new_window
                                                          : oi::shell::NavigationKind::navigation;
    const bool allowed = _backend->core().on_navigation([self labelOf:webView], uri, kind);
    decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

// A link or script asking for a new window was answered by the navigation decision; no view is
// ever made for it.
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
    (void)configuration;
    (void)windowFeatures;
    _backend->core().on_navigation([self labelOf:webView], std_string([navigationAction.request.URL absoluteString]),
                                   oi::shell::NavigationKind::new_window);
    return nil;
}

- (void)webView:(WKWebView*)webView didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    (void)navigation;
    NSString* failing = [error.userInfo objectForKey:NSURLErrorFailingURLStringErrorKey];
    _backend->core().on_load_failed([self labelOf:webView], std_string(failing),
                                    std_string(error.localizedDescription));
}

- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    [self webView:webView didFailProvisionalNavigation:navigation withError:error];
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    const std::string_view label = _backend->label_of(webView);
    if (!label.empty()) _backend->core().on_process_ended(label, "it ended");
}
@end

@implementation OIMessageHandler
- (instancetype)initWithBackend:(oi::shell::MacBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

// Only the main window's configuration has the channel. The message arrives as an object and is
// handed to the core as the JSON text the bridge posted; the core's answer goes back the same way.
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
    (void)userContentController;
    std::string text;
    if ([NSJSONSerialization isValidJSONObject:message.body]) {
        NSData* json = [NSJSONSerialization dataWithJSONObject:message.body options:0 error:nullptr];
        if (json != nil) text.assign(static_cast<const char*>(json.bytes), json.length);
    }
    void (^reply)(id, NSString*) = [replyHandler copy];
    _backend->core().on_message(oi::app::kMainWindow, text, [reply](const oi::Result<std::string>& result) {
        if (!result) {
            reply(nil, ns_string(result.error().message));
            return;
        }
        NSData* json = [NSData dataWithBytes:result->data() length:result->size()];
        id value = [NSJSONSerialization JSONObjectWithData:json options:NSJSONReadingAllowFragments error:nullptr];
        reply(value != nil ? value : [NSNull null], nil);
    });
}
@end

@implementation OIPageFileHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    NSURL* url = task.request.URL;
    auto file = oi::shell::serve_page(oi::shell::asset_table(), std_string([url absoluteString]));
    if (!file) {
        NSDictionary* info = @{NSLocalizedDescriptionKey : ns_string(file.error().message)};
        [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                                   code:NSURLErrorFileDoesNotExist
                                               userInfo:info]];
        return;
    }
    NSDictionary* headers = @{
        @"Content-Type" : ns_string(file->content_type),
        @"Content-Security-Policy" : ns_string(file->content_security_policy),
    };
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                              statusCode:200
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
    [task didReceiveResponse:response];
    [task didReceiveData:[NSData dataWithBytes:file->body.data() length:file->body.size()]];
    [task didFinish];
}

// Page files are answered at once; nothing is left to stop.
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    (void)task;
}
@end

namespace oi::shell {

namespace {

// The standard menu bar: the application menu with Quit (Cmd+Q), Edit for copying the page's text
// (the error message can be selected) and Window with Close (Cmd+W) and Minimize.
NSMenu* make_menu_bar() {
    NSString* name = ns_string(product::kInstallerName);
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];

    NSMenuItem* app_item = [[NSMenuItem alloc] initWithTitle:name action:nullptr keyEquivalent:@""];
    NSMenu* app_menu = [[NSMenu alloc] initWithTitle:name];
    [app_menu addItemWithTitle:[@"Quit " stringByAppendingString:name] action:@selector(terminate:) keyEquivalent:@"q"];
    [app_item setSubmenu:app_menu];
    [bar addItem:app_item];

    NSMenuItem* edit_item = [[NSMenuItem alloc] initWithTitle:@"Edit" action:nullptr keyEquivalent:@""];
    NSMenu* edit_menu = [[NSMenu alloc] initWithTitle:@"Edit"];
    [edit_menu addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
    [edit_menu addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
    [edit_item setSubmenu:edit_menu];
    [bar addItem:edit_item];

    NSMenuItem* window_item = [[NSMenuItem alloc] initWithTitle:@"Window" action:nullptr keyEquivalent:@""];
    NSMenu* window_menu = [[NSMenu alloc] initWithTitle:@"Window"];
    [window_menu addItemWithTitle:@"Minimize" action:@selector(performMiniaturize:) keyEquivalent:@"m"];
    [window_menu addItemWithTitle:@"Close" action:@selector(performClose:) keyEquivalent:@"w"];
    [window_item setSubmenu:window_menu];
    [bar addItem:window_item];
    return bar;
}

int fatal(const std::string& cause) {
    std::fprintf(stderr, "%s failed to run: %s\n", product::kInstallerName, cause.c_str());
    return 1;
}

}  // namespace

int run_window(const std::vector<std::string>& args, app::InstallPlan plan,
               [[maybe_unused]] const std::string& language) {
    // WKWebView takes the language from the user's macOS settings, which is what the page wants.
    auto log_file = app::setup_logging(log::threshold_from_args(args));
    if (!log_file) return fatal("cannot set up logging: " + log_file.error().message);
    @autoreleasepool {
        NSApplication* application = [NSApplication sharedApplication];
        // The backend and its delegates live until the process ends; AppKit keeps delegates weakly.
        auto* backend = new MacBackend(std::move(plan));
        static OIApplicationDelegate* application_delegate = nil;
        application_delegate = [[OIApplicationDelegate alloc] initWithBackend:backend];
        [application setDelegate:application_delegate];
        [application setMainMenu:make_menu_bar()];
        backend->open();
        [application activateIgnoringOtherApps:YES];
        [application run];
    }
    return 0;
}

}  // namespace oi::shell
