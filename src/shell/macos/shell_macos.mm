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

    void unload(std::string_view window, bool force) override {
        auto found = windows_.find(window);
        if (found == windows_.end()) return;
        if (!force) {
            [found->second.view
                loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns_string(start_page(window))]]];
            return;
        }
        // WebKit offers no call that ends a view's web process; closing the last view of a process
        // ends it, and the new view starts on the start page. Not from inside a delegate call.
        WKWebView* busy = found->second.view;
        post_to_main([this, label = std::string(window), busy] { renew_now(label, busy); });
    }

    void renew(std::string_view window) override {
        auto found = windows_.find(window);
        if (found == windows_.end()) return;
        // Not from inside the ended view's own delegate call: WebKit may still be on its stack,
        // and the view goes with its window. The block holds the view until then.
        WKWebView* ended = found->second.view;
        post_to_main([this, label = std::string(window), ended] { renew_now(label, ended); });
    }

    void exit(int status) override { exit_process(status); }

private:
    void renew_now(const std::string& label, WKWebView* ended) {
        auto found = windows_.find(label);
        // Closed meanwhile, or already made anew.
        if (found == windows_.end() || found->second.view != ended) return;
        MacWindow old = found->second;
        found->second = label == app::kMainWindow ? make_main_window() : make_tracer_window();
        old.view.navigationDelegate = nil;
        old.view.UIDelegate = nil;
        [old.window setDelegate:nil];
        [old.window close];
        core_.window_opened(label);
    }

    // A window the user cannot resize: its content's smallest and largest size are this one.
    // AppKit's origin is the bottom-left corner, so the frame is moved to keep the title bar where
    // it was; setContentSize: would keep the bottom edge and make the window jump when the page
    // asks for another size.
    static void hold_size(NSWindow* window, int width, int height) {
        const NSSize size = NSMakeSize(width, height);
        [window setContentMinSize:size];
        [window setContentMaxSize:size];
        const NSRect before = window.frame;
        NSRect frame = [window frameRectForContentRect:NSMakeRect(0, 0, width, height)];
        frame.origin.x = before.origin.x;
        frame.origin.y = NSMaxY(before) - frame.size.height;
        [window setFrame:frame display:YES];
    }

    // Nothing in the page answers a force click, and a preview would open the link outside the
    // navigation rules.
    static WKWebView* make_view(WKWebViewConfiguration* configuration) {
        WKWebView* view = [[WKWebView alloc] initWithFrame:NSMakeRect(0, 0, kMainWidth, kMainHeight)
                                             configuration:configuration];
        view.allowsLinkPreview = NO;
        return view;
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
        WKWebView* view = make_view(configuration);
        view.navigationDelegate = navigation_delegate_;
        view.UIDelegate = navigation_delegate_;

        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:frame
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        // The map holds the window; AppKit must not free it a second time on close.
        [window setReleasedWhenClosed:NO];
        // The page is laid out for this size: there is nothing to show in full screen.
        [window setCollectionBehavior:NSWindowCollectionBehaviorFullScreenNone];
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
        WKWebView* view = make_view(configuration);
        view.navigationDelegate = navigation_delegate_;
        view.UIDelegate = navigation_delegate_;
        NSWindow* window = [[NSWindow alloc] initWithContentRect:frame
                                                       styleMask:NSWindowStyleMaskBorderless
                                                         backing:NSBackingStoreBuffered
                                                           defer:YES];
        [window setReleasedWhenClosed:NO];
        [window setExcludedFromWindowsMenu:YES];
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

// Activated once launched: AppKit finishes launching inside [NSApp run], and an activation asked
// for before then may not take, leaving the window behind the one the installer was opened from.
- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    if (@available(macOS 14.0, *))
        [NSApp activate];
    else
        [NSApp activateIgnoringOtherApps:YES];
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
    // A load cancelled for a newer one has not ended: the newer one is still on its way.
    if ([error.domain isEqualToString:NSURLErrorDomain] && error.code == NSURLErrorCancelled) return;
    const std::string_view label = _backend->label_of(webView);
    if (!label.empty()) _backend->core().on_load_finished(label, std_string(failing));
}

- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    [self webView:webView didFailProvisionalNavigation:navigation withError:error];
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    (void)navigation;
    const std::string_view label = _backend->label_of(webView);
    if (!label.empty()) _backend->core().on_load_finished(label, std_string([webView.URL absoluteString]));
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

// Only the main window's configuration has the channel, but every frame of its page could post on
// it: only the top document, from the page's own origin, may call commands. The message arrives as
// an object and is handed to the core as the JSON text the bridge posted; the core's answer goes
// back the same way.
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
    (void)userContentController;
    WKFrameInfo* frame = message.frameInfo;
    NSURL* own = [NSURL URLWithString:ns_string(oi::shell::kOrigin)];
    WKSecurityOrigin* origin = frame.securityOrigin;
    if (!frame.isMainFrame || ![origin.protocol isEqualToString:own.scheme] ||
        ![origin.host isEqualToString:own.host]) {
        oi::log::app().warn("bridge message refused: it came from {} of {}://{}",
                            frame.isMainFrame ? "the main frame" : "a subframe", std_string(origin.protocol),
                            std_string(origin.host));
        replyHandler(nil, @"refused: only the installer page may call commands");
        return;
    }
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

NSMenuItem* add_item(NSMenu* menu, NSString* title, SEL action, NSString* key) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
    [menu addItem:item];
    return item;
}

NSMenu* add_submenu(NSMenu* bar, NSString* title) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:title action:nullptr keyEquivalent:@""];
    NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
    [item setSubmenu:menu];
    [bar addItem:item];
    return menu;
}

// The standard menu bar, which a Mac user expects of every application, also one that is a single
// window: the items act on the responder chain (the web view for Edit), and Quit and Close go
// through the delegates to the core.
NSMenu* make_menu_bar(NSApplication* application) {
    NSString* name = ns_string(product::kInstallerName);
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];

    NSMenu* app_menu = add_submenu(bar, name);
    add_item(app_menu, [@"About " stringByAppendingString:name], @selector(orderFrontStandardAboutPanel:), @"");
    [app_menu addItem:[NSMenuItem separatorItem]];
    NSMenu* services = [[NSMenu alloc] initWithTitle:@"Services"];
    [add_item(app_menu, @"Services", nullptr, @"") setSubmenu:services];
    [application setServicesMenu:services];
    [app_menu addItem:[NSMenuItem separatorItem]];
    add_item(app_menu, [@"Hide " stringByAppendingString:name], @selector(hide:), @"h");
    [add_item(app_menu, @"Hide Others", @selector(hideOtherApplications:), @"h")
        setKeyEquivalentModifierMask:NSEventModifierFlagOption | NSEventModifierFlagCommand];
    add_item(app_menu, @"Show All", @selector(unhideAllApplications:), @"");
    [app_menu addItem:[NSMenuItem separatorItem]];
    add_item(app_menu, [@"Quit " stringByAppendingString:name], @selector(terminate:), @"q");

    NSMenu* file_menu = add_submenu(bar, @"File");
    add_item(file_menu, @"Close Window", @selector(performClose:), @"w");

    // WebKit answers these through the responder chain and disables what has nothing to act on;
    // the error message, for one, can be selected and copied.
    NSMenu* edit_menu = add_submenu(bar, @"Edit");
    add_item(edit_menu, @"Undo", @selector(undo:), @"z");
    add_item(edit_menu, @"Redo", @selector(redo:), @"Z");
    [edit_menu addItem:[NSMenuItem separatorItem]];
    add_item(edit_menu, @"Cut", @selector(cut:), @"x");
    add_item(edit_menu, @"Copy", @selector(copy:), @"c");
    add_item(edit_menu, @"Paste", @selector(paste:), @"v");
    add_item(edit_menu, @"Select All", @selector(selectAll:), @"a");

    // Empty: the window has one size, so neither full screen nor zoom fits it, and it has no tabs
    // or toolbar to show. The menu stays where users look for it.
    add_submenu(bar, @"View");

    // Zoom is left out for the same reason; AppKit lists the open windows below these.
    NSMenu* window_menu = add_submenu(bar, @"Window");
    add_item(window_menu, @"Minimize", @selector(performMiniaturize:), @"m");
    [window_menu addItem:[NSMenuItem separatorItem]];
    add_item(window_menu, @"Bring All to Front", @selector(arrangeInFront:), @"");
    [application setWindowsMenu:window_menu];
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
        // An install left in the background must not be slowed down by App Nap, which would also
        // pause its downloads; the system may still sleep when the user leaves it idle.
        id<NSObject> activity = [[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:[ns_string(product::kInstallerName) stringByAppendingString:@" is installing"]];
        NSApplication* application = [NSApplication sharedApplication];
        // A plain executable, outside a bundle, is otherwise no regular application: no Dock icon,
        // no menu bar, so neither Cmd+Q nor Cmd+W would reach it.
        [application setActivationPolicy:NSApplicationActivationPolicyRegular];
        // The page has no dark look; a window in Dark Mode around it would show dark scroll bars and
        // title bar beside a light page.
        application.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
        // Windows of a fixed size have no use for tabs (and the View menu no use for their items).
        NSWindow.allowsAutomaticWindowTabbing = NO;
        // The backend and its delegates live until the process ends; AppKit keeps delegates weakly.
        auto* backend = new MacBackend(std::move(plan));
        static OIApplicationDelegate* application_delegate = nil;
        application_delegate = [[OIApplicationDelegate alloc] initWithBackend:backend];
        [application setDelegate:application_delegate];
        [application setMainMenu:make_menu_bar(application)];
        backend->open();
        [application run];
        [[NSProcessInfo processInfo] endActivity:activity];
    }
    return 0;
}

}  // namespace oi::shell
