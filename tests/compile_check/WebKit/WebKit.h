// The WebKit classes, protocols and methods the macOS shell uses, with the macOS SDK's
// signatures, so that file compiles on Linux against GNUstep's AppKit. Only what the shell calls
// is declared: a call to anything else fails here as it would not on a Mac, which is the point.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <os/availability.h>

#pragma clang assume_nonnull begin

// Named by the types below before its own interface, which comes last.
@class WKWebView;
@class WKFrameInfo;

// Cancel is 0 and Allow 1, so a zero-initialised policy refuses the navigation.
typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
    WKNavigationActionPolicyCancel,
    WKNavigationActionPolicyAllow,
};

@interface WKNavigation : NSObject
@end

@interface WKSecurityOrigin : NSObject
@property(nonatomic, readonly, copy) NSString* protocol;
@property(nonatomic, readonly, copy) NSString* host;
// 0 when the origin's URL names no port or its scheme's default one, so https on 443 reads as 0.
@property(nonatomic, readonly) NSInteger port;
@end

@interface WKFrameInfo : NSObject
@property(nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property(nonatomic, readonly) WKSecurityOrigin* securityOrigin;
@end

@interface WKNavigationAction : NSObject
@property(nonatomic, readonly, copy) NSURLRequest* request;
// Nil when the navigation asks for a new window, so reading `mainFrame` through it then gives NO,
// just as for a subframe.
@property(nullable, nonatomic, readonly, copy) WKFrameInfo* targetFrame;
@end

@interface WKWindowFeatures : NSObject
@end

API_AVAILABLE(macos(11.0))
@interface WKContentWorld : NSObject
@property(class, nonatomic, readonly) WKContentWorld* pageWorld;
// The page world shares its JavaScript globals with the page's own scripts, so a handler added
// there can be called by them.
@end

@interface WKScriptMessage : NSObject
@property(nonatomic, readonly, copy) id body;
@property(nonatomic, readonly, copy) NSString* name;
// Weak, so it can be nil by the time a handler reads it.
@property(nullable, nonatomic, readonly, weak) WKWebView* webView;
@property(nonatomic, readonly, copy) WKFrameInfo* frameInfo;
@end

@class WKUserContentController;

// The page's postMessage returns a promise that `replyHandler` settles: a non-nil `errorMessage`
// rejects it, otherwise `reply` resolves it. Call it once, later if need be.
API_AVAILABLE(macos(11.0))
@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler;
@end

@interface WKUserContentController : NSObject
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)contentWorld
                                    name:(NSString*)name API_AVAILABLE(macos(11.0));
- (void)removeAllScriptMessageHandlers;
@end

API_AVAILABLE(macos(10.13))
@protocol WKURLSchemeTask <NSObject>
@property(nonatomic, readonly, copy) NSURLRequest* request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
// A task takes its calls in order: the response, then data in any number of pieces, then
// didFinish. didFailWithError ends it instead, and a call after either end raises an exception.
@end

API_AVAILABLE(macos(10.13))
@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
// Once stopURLSchemeTask has been called for a task, no more calls may be made on it, so work
// still running for it must check first.
@end

@interface WKWebsiteDataStore : NSObject
+ (WKWebsiteDataStore*)nonPersistentDataStore;
// Keeps cookies, caches and other site data in memory only.
@end

@interface WKWebViewConfiguration : NSObject <NSCopying>
@property(nonatomic, strong) WKUserContentController* userContentController;
@property(nonatomic, strong) WKWebsiteDataStore* websiteDataStore;
- (void)setURLSchemeHandler:(nullable id<WKURLSchemeHandler>)urlSchemeHandler
               forURLScheme:(NSString*)urlScheme API_AVAILABLE(macos(10.13));
// The web view copies its configuration when it is created, so scheme handlers must be set before
// that. A scheme WebKit handles itself, such as https, raises an exception.
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(null_unspecified WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webView:(WKWebView*)webView
    didFailNavigation:(null_unspecified WKNavigation*)navigation
            withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
// The decision handler must be called exactly once, or WebKit raises an exception. Provisional
// failures come before any content of the new page is committed, the other kind after.
@end

@protocol WKUIDelegate <NSObject>
@optional
- (nullable WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures;
// Returning nil opens no window. A returned view must have been made with the `configuration`
// passed in.
@end

@interface WKWebView : NSView
@property(nullable, nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
// Both delegates are weak: something else must hold them, or their callbacks silently stop.
@property(nullable, nonatomic, weak) id<WKUIDelegate> UIDelegate;
@property(nullable, nonatomic, readonly, copy) NSURL* URL;
@property(nonatomic) BOOL allowsLinkPreview;
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
- (nullable WKNavigation*)reload;
- (void)stopLoading;
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:(void (^_Nullable)(_Nullable id result, NSError* _Nullable error))completionHandler;
// The completion handler runs on the main thread, so blocking that thread to wait for the result
// would deadlock.
@end

#pragma clang assume_nonnull end
