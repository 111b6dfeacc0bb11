// The system's proxy settings through CFNetwork: the network settings of System Settings, their
// PAC file or script, and the proxies each names, with the passwords the keychain keeps for them.
// Linux builds compile it (without linking it) against stand-ins for the framework headers.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/log.h"
#include "platform/macos/cf_owned.h"
#include "platform/platform.h"

namespace oi::platform {
namespace {

// The PAC run gets a run-loop mode of its own, so no other source of the calling thread runs
// while it waits.
CFStringRef pac_mode() { return CFSTR("com.quillet.installer.proxy-lookup"); }

std::string text_of(CFTypeRef value) {
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return {};
    const auto string = static_cast<CFStringRef>(value);
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    return buffer.data();
}

Owned<CFURLRef> make_url(std::string_view text) {
    return Owned<CFURLRef>(CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>(text.data()),
                                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, nullptr));
}

std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

const void* value_of(CFDictionaryRef entry, CFStringRef key) { return CFDictionaryGetValue(entry, key); }

bool is(CFTypeRef type, CFStringRef expected) { return type != nullptr && CFEqual(type, expected); }

// The password System Settings saved for the proxy, which CFNetwork names the user of but never
// reads from the keychain itself: the internet password of that host, port, proxy protocol and
// user. Empty when there is none or the keychain may not be read (the user may be asked once to
// allow it). The password is never logged.
std::string keychain_password(CFDictionaryRef entry, CFStringRef protocol, CFStringRef user) {
    const CFTypeRef host = value_of(entry, kCFProxyHostNameKey);
    const CFTypeRef port = value_of(entry, kCFProxyPortNumberKey);
    std::vector<const void*> keys = {kSecClass,       kSecAttrServer, kSecAttrProtocol,
                                     kSecAttrAccount, kSecReturnData, kSecMatchLimit};
    std::vector<const void*> values = {kSecClassInternetPassword, host, protocol, user, kCFBooleanTrue,
                                       kSecMatchLimitOne};
    if (port != nullptr && CFGetTypeID(port) == CFNumberGetTypeID()) {
        keys.push_back(kSecAttrPort);
        values.push_back(port);
    }
    Owned<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                                    static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    if (!query) return {};
    CFTypeRef found = nullptr;
    if (SecItemCopyMatching(query.get(), &found) != errSecSuccess) return {};
    Owned<CFTypeRef> owned(found);
    if (found == nullptr || CFGetTypeID(found) != CFDataGetTypeID()) return {};
    const auto data = static_cast<CFDataRef>(found);
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
}

// One proxy entry as libcurl names it. CFNetwork's "HTTPS" type is the HTTP proxy that https
// requests go through (a CONNECT tunnel), so it speaks plain http like the "HTTP" type. A SOCKS
// proxy of the system settings resolves host names itself, as CFNetwork lets it: socks5h.
std::optional<std::string> proxy_of(CFDictionaryRef entry) {
    const CFTypeRef type = value_of(entry, kCFProxyTypeKey);
    if (is(type, kCFProxyTypeNone)) return std::string(kDirect);
    std::string scheme;
    CFStringRef protocol = nullptr;
    if (is(type, kCFProxyTypeHTTP)) {
        scheme = "http";
        protocol = kSecAttrProtocolHTTPProxy;
    } else if (is(type, kCFProxyTypeHTTPS)) {
        scheme = "http";
        protocol = kSecAttrProtocolHTTPSProxy;
    } else if (is(type, kCFProxyTypeSOCKS)) {
        scheme = "socks5h";
        protocol = kSecAttrProtocolSOCKS;
    } else {
        return std::nullopt;
    }
    const std::string host = text_of(value_of(entry, kCFProxyHostNameKey));
    if (host.empty()) return std::nullopt;
    std::string authority;
    const CFTypeRef user_value = value_of(entry, kCFProxyUsernameKey);
    const std::string user = text_of(user_value);
    if (!user.empty()) {
        authority = percent_encoded(user);
        std::string password = text_of(value_of(entry, kCFProxyPasswordKey));
        if (password.empty()) password = keychain_password(entry, protocol, static_cast<CFStringRef>(user_value));
        if (!password.empty()) authority += ":" + percent_encoded(password);
        authority += "@";
    }
    authority += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const CFTypeRef port = value_of(entry, kCFProxyPortNumberKey);
    int number = 0;
    if (port != nullptr && CFGetTypeID(port) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(port), kCFNumberIntType, &number) && number > 0)
        authority += ":" + std::to_string(number);
    return curl_proxy(scheme + "://" + authority);
}

struct PacRun {
    bool done = false;
    Owned<CFArrayRef> proxies;
    std::string error;
};

void on_pac_result(void* client, CFArrayRef proxies, CFErrorRef error) {
    auto* run = static_cast<PacRun*>(client);
    run->done = true;
    if (error != nullptr) {
        Owned<CFStringRef> description(CFErrorCopyDescription(error));
        run->error = text_of(description.get());
        if (run->error.empty()) run->error = "the PAC file could not be run";
    } else if (proxies != nullptr) {
        CFRetain(proxies);
        run->proxies.reset(proxies);
    }
}

using Clock = std::chrono::steady_clock;

// CFNetwork's PAC runner is not safe to run on several threads at once, and the downloads ask for
// their hosts' proxies from several threads at once.
std::timed_mutex& pac_mutex() {
    static std::timed_mutex mutex;
    return mutex;
}

// Fetches and runs the PAC file or script of `entry` for `target` on this thread's run loop,
// until `deadline`: the answer's proxies, or why there is none.
std::expected<Owned<CFArrayRef>, std::string> run_pac(CFDictionaryRef entry, CFURLRef target,
                                                      Clock::time_point deadline) {
    std::unique_lock lock(pac_mutex(), deadline);
    if (!lock.owns_lock())
        return std::unexpected("the PAC file of another lookup took longer than " +
                               std::to_string(kProxyLookupLimit.count() / 1000) + " s");
    PacRun run;
    CFStreamClientContext context{0, &run, nullptr, nullptr, nullptr};
    Owned<CFRunLoopSourceRef> source;
    const CFTypeRef type = value_of(entry, kCFProxyTypeKey);
    if (is(type, kCFProxyTypeAutoConfigurationURL)) {
        const auto pac_url = static_cast<CFURLRef>(value_of(entry, kCFProxyAutoConfigurationURLKey));
        if (pac_url == nullptr) return std::unexpected("the settings name no PAC file");
        source.reset(CFNetworkExecuteProxyAutoConfigurationURL(pac_url, target, &on_pac_result, &context));
    } else {
        const auto script = static_cast<CFStringRef>(value_of(entry, kCFProxyAutoConfigurationJavaScriptKey));
        if (script == nullptr) return std::unexpected("the settings hold no PAC script");
        source.reset(CFNetworkExecuteProxyAutoConfigurationScript(script, target, &on_pac_result, &context));
    }
    if (!source) return std::unexpected("the PAC file could not be started");
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source.get(), pac_mode());
    while (!run.done) {
        const auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) break;
        CFRunLoopRunInMode(pac_mode(), left, true);
    }
    // Invalidated, the source never calls back into `run`, which is about to go.
    CFRunLoopSourceInvalidate(source.get());
    CFRunLoopRemoveSource(loop, source.get(), pac_mode());
    if (!run.done)
        return std::unexpected("the PAC file took longer than " + std::to_string(kProxyLookupLimit.count() / 1000) +
                               " s");
    if (!run.error.empty()) return std::unexpected(run.error);
    if (!run.proxies) return std::unexpected("the PAC file gave no answer");
    return std::move(run.proxies);
}

// Keeps `proxy` unless the answer holds kMaxSystemProxies already; counts it in `left_out` then.
void keep(SystemProxies& answer, std::size_t& left_out, std::string proxy) {
    if (answer.proxies.size() == kMaxSystemProxies)
        ++left_out;
    else
        answer.proxies.push_back(std::move(proxy));
}

}  // namespace

// A Mac runs its PAC scripts in process: CFNetwork's runner is serialised (pac_mutex), bounded in
// wait and its answer cut to kMaxSystemProxies, but a script that allocates or loops still costs
// this process until the deadline and a thread after it. The same box as Linux's would take a
// helper run as a child of its own (this executable with --proxy-lookup through run_limited_process,
// or an XPC service with a memory limit of its own), asking CFNetwork there and answering in
// lookup_answer_text's form; a sandboxed app would need the network client entitlement for it.
std::optional<int> proxy_lookup_hook(const std::vector<std::string>&, const Environment&) { return std::nullopt; }

SystemProxies system_proxies(std::string_view url) {
    // One limit for the whole lookup, the wait for another thread's PAC run included.
    const Clock::time_point deadline = Clock::now() + kProxyLookupLimit;
    SystemProxies answer;
    std::size_t left_out = 0;
    Owned<CFURLRef> target = make_url(url);
    Owned<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
    if (!target || !settings) return {{std::string(kDirect)}, {}};
    Owned<CFArrayRef> entries(CFNetworkCopyProxiesForURL(target.get(), settings.get()));
    const CFIndex count = entries ? CFArrayGetCount(entries.get()) : 0;
    for (CFIndex i = 0; i < count; ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries.get(), i));
        const CFTypeRef type = value_of(entry, kCFProxyTypeKey);
        if (is(type, kCFProxyTypeAutoConfigurationURL) || is(type, kCFProxyTypeAutoConfigurationJavaScript)) {
            auto listed = run_pac(entry, target.get(), deadline);
            if (!listed) {
                answer.problem = listed.error();
                continue;
            }
            const CFIndex found = CFArrayGetCount(listed->get());
            for (CFIndex j = 0; j < found; ++j)
                if (answer.proxies.size() == kMaxSystemProxies)
                    ++left_out;
                else if (auto proxy = proxy_of(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(listed->get(), j))))
                    answer.proxies.push_back(std::move(*proxy));
        } else if (auto proxy = proxy_of(entry)) {
            keep(answer, left_out, std::move(*proxy));
        }
    }
    if (left_out > 0)
        log::app().warn("system proxy answer for {} cut to its first {} proxies ({} more)", url, answer.proxies.size(),
                        left_out);
    if (answer.proxies.empty()) answer.proxies.emplace_back(kDirect);
    return answer;
}

}  // namespace oi::platform
