// The declarations the macOS proxy lookup uses from <CFNetwork/CFNetwork.h> (CFProxySupport.h),
// with the macOS SDK's signatures, so that file compiles on Linux.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

// Follows Core Foundation's naming rule: "Copy" means the caller owns the returned dictionary, and
// the array of the next call, and gives each back with CFRelease.
CFDictionaryRef CFNetworkCopySystemProxySettings(void);
CFArrayRef CFNetworkCopyProxiesForURL(CFURLRef url, CFDictionaryRef proxySettings);

// `client` is the `info` pointer of the context given at the start. The list and the error are
// only lent for the call, so a callback that keeps one must CFRetain it.
typedef void (*CFProxyAutoConfigurationResultCallback)(void* client, CFArrayRef proxyList, CFErrorRef error);
// Only starts the script: the answer comes through `cb` while a run loop runs in a mode the
// returned source was added to.
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationScript(CFStringRef proxyAutoConfigurationScript,
                                                                CFURLRef targetURL,
                                                                CFProxyAutoConfigurationResultCallback cb,
                                                                CFStreamClientContext* clientContext);
CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef proxyAutoConfigURL, CFURLRef targetURL,
                                                             CFProxyAutoConfigurationResultCallback cb,
                                                             CFStreamClientContext* clientContext);

extern const CFStringRef kCFProxyTypeKey;
extern const CFStringRef kCFProxyHostNameKey;
extern const CFStringRef kCFProxyPortNumberKey;
extern const CFStringRef kCFProxyAutoConfigurationURLKey;
extern const CFStringRef kCFProxyAutoConfigurationJavaScriptKey;
extern const CFStringRef kCFProxyUsernameKey;
extern const CFStringRef kCFProxyPasswordKey;
// Values found under kCFProxyTypeKey; compare them with CFEqual, since equal strings need not be
// the same pointer.
extern const CFStringRef kCFProxyTypeNone;
extern const CFStringRef kCFProxyTypeHTTP;
extern const CFStringRef kCFProxyTypeHTTPS;
extern const CFStringRef kCFProxyTypeSOCKS;
extern const CFStringRef kCFProxyTypeFTP;
// An entry of these two types is no proxy yet: its script, by URL or as text, must run first to
// give a list.
extern const CFStringRef kCFProxyTypeAutoConfigurationURL;
extern const CFStringRef kCFProxyTypeAutoConfigurationJavaScript;

}  // extern "C"
