// The system's proxy settings through libproxy: GNOME's settings (its gsettings plugin), the
// proxy variables when no desktop names any, and PAC files (its WebKit plugin).
#include <proxy.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace oi::platform {
namespace {

struct Lookup {
    std::string url;
    bool done = false;
    SystemProxies answer;
};

SystemProxies ask_libproxy(pxProxyFactory* factory, const std::string& url) {
    if (factory == nullptr) return {{std::string(kDirect)}, "libproxy could not start"};
    char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
    // libproxy gives no answer at all when the PAC file it fetched does not run (not a script,
    // or one that fails); a PAC file it cannot fetch reads as direct and is not told apart.
    if (proxies == nullptr)
        return {{std::string(kDirect)}, "the proxy settings gave no answer (a PAC file that does not run?)"};
    SystemProxies answer;
    for (char** proxy = proxies; *proxy != nullptr; ++proxy)
        if (auto usable = curl_proxy(*proxy)) answer.proxies.push_back(std::move(*usable));
    px_proxy_factory_free_proxies(proxies);
    if (answer.proxies.empty()) answer.proxies.emplace_back(kDirect);
    return answer;
}

// One thread asks libproxy, one lookup after the other, for the life of the process. libproxy
// cannot be told to give up: a PAC server that accepts and never answers, or a script that never
// returns, keeps its call for ever. So callers wait for their answer only so long, and while the
// thread is still inside a lookup that outlived its caller, further callers are answered at once.
class LookupThread {
public:
    SystemProxies ask(std::string_view url) {
        auto lookup = std::make_shared<Lookup>();
        lookup->url = url;
        std::unique_lock lock(mutex_);
        if (stuck_) return {{std::string(kDirect)}, "an earlier proxy lookup has still not ended"};
        if (!started_) {
            // Detached, and this object is never destroyed: a lookup may still be running when
            // the process exits.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        queue_.push_back(lookup);
        queued_.notify_one();
        if (answered_.wait_for(lock, kProxyLookupLimit, [&] { return lookup->done; })) return lookup->answer;
        if (current_ == lookup)
            stuck_ = true;
        else
            std::erase(queue_, lookup);
        return {{std::string(kDirect)},
                "the proxy lookup took longer than " + std::to_string(kProxyLookupLimit.count() / 1000) + " s"};
    }

private:
    void run() {
        pxProxyFactory* factory = px_proxy_factory_new();
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [this] { return !queue_.empty(); });
            std::shared_ptr<Lookup> lookup = queue_.front();
            queue_.pop_front();
            current_ = lookup;
            lock.unlock();
            SystemProxies answer = ask_libproxy(factory, lookup->url);
            lock.lock();
            lookup->answer = std::move(answer);
            lookup->done = true;
            current_.reset();
            stuck_ = false;
            answered_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Lookup>> queue_;
    std::shared_ptr<Lookup> current_;
    bool started_ = false;
    bool stuck_ = false;
};

}  // namespace

SystemProxies system_proxies(std::string_view url) {
    static LookupThread* const thread = new LookupThread;
    return thread->ask(url);
}

}  // namespace oi::platform
