// The system's proxy settings through libproxy: GNOME's settings (its gsettings plugin), the
// proxy variables when no desktop names any, and PAC files (its WebKit plugin).
//
// libproxy runs a PAC script in JavaScriptCore inside the calling process and cannot be told to
// stop: a script that allocates without end, loops for ever or names thousands of proxies would
// take the installer's memory or a core for the rest of its life. So the installer asks libproxy
// in a child of its own executable (`--proxy-lookup URL`, handled first thing in main) and keeps
// that child in a box: see Box below for its bounds.
#include <curl/curl.h>
#include <gio/gio.h>
#include <proxy.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "platform/platform.h"

namespace oi::platform {
namespace {

constexpr std::string_view kLookupFlag = "--proxy-lookup";

LookupAnswer ask_libproxy(pxProxyFactory* factory, const std::string& url) {
    if (factory == nullptr) return {{{std::string(kDirect)}, "libproxy could not start"}};
    char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
    // libproxy gives no answer at all when the PAC file it fetched does not run (not a script,
    // or one that fails); a PAC file it cannot fetch reads as direct and is not told apart.
    if (proxies == nullptr)
        return {{{std::string(kDirect)}, "the proxy settings gave no answer (a PAC file that does not run?)"}};
    LookupAnswer lookup;
    for (char** proxy = proxies; *proxy != nullptr; ++proxy) {
        if (lookup.answer.proxies.size() == kMaxSystemProxies) {
            ++lookup.left_out;
            continue;
        }
        if (auto usable = curl_proxy(*proxy)) lookup.answer.proxies.push_back(std::move(*usable));
    }
    px_proxy_factory_free_proxies(proxies);
    if (lookup.answer.proxies.empty()) lookup.answer.proxies.emplace_back(kDirect);
    return lookup;
}

// libproxy fetches a PAC file with an HTTP client of its own that takes only a 200: a redirect
// reads as direct without a word. Following it ourselves would mean running a script libproxy did
// not fetch, which its interface cannot take, and a PAC location that redirects is most often a
// captive portal's or a retired server's, whose page is no script. So a redirect is not followed
// but named: the answer stays direct, and the log says why. GNOME's settings are the ones that
// name a PAC location here; a PAC location from elsewhere is not checked.
std::string pac_redirect_problem() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return {};
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (schema == nullptr) return {};
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    gchar* mode = g_settings_get_string(settings, "mode");
    gchar* location = g_settings_get_string(settings, "autoconfig-url");
    const std::string pac_url = location != nullptr ? location : "";
    const bool automatic = mode != nullptr && std::string_view(mode) == "auto";
    g_free(mode);
    g_free(location);
    g_object_unref(settings);
    if (!automatic || !(pac_url.starts_with("http://") || pac_url.starts_with("https://"))) return {};

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return {};
    curl_easy_setopt(easy, CURLOPT_URL, pac_url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kProxyLookupLimit.count()));
    // Only the status and the location matter: the body ends the transfer.
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; });
    (void)curl_easy_perform(easy);
    long status = 0;
    char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    std::string problem;
    if (status >= 300 && status < 400 && target != nullptr)
        problem = "the PAC file " + pac_url + " redirects (" + std::to_string(status) + ") to " + target +
                  ", which the proxy lookup does not follow";
    curl_easy_cleanup(easy);
    return problem;
}

// The child's side: one lookup, its answer on standard output.
int serve_lookup(const std::string& url) {
    pxProxyFactory* factory = px_proxy_factory_new();
    LookupAnswer lookup = ask_libproxy(factory, url);
    if (lookup.answer.problem.empty() && lookup.answer.proxies == std::vector<std::string>{std::string(kDirect)})
        lookup.answer.problem = pac_redirect_problem();
    const std::string text = lookup_answer_text(lookup);
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return 1;
        written += static_cast<std::size_t>(count);
    }
    // No teardown: the script engine's threads have nothing to finish for us.
    ::_exit(0);
}

// The bounds of a lookup child. A normal lookup (the settings, a PAC file fetched from the local
// network, its script run once) takes about a second, 0.2 s of CPU and 65 MiB resident here (most
// of it this executable's own libraries); the bounds leave at least eight times that. Memory is bounded by the resident
// size, sampled by the parent: JavaScriptCore reserves over 5 GiB of address space for a one-line script, so an
// address-space limit (RLIMIT_AS or RLIMIT_DATA) either breaks every PAC file or bounds nothing.
struct Box {
    std::string program;  // this executable
    std::chrono::milliseconds wall = kProxyLookupLimit;
    unsigned cpu_seconds = 5;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory counts as resident, several times the program's own.
    std::uint64_t resident_mib = 4096;
#else
    std::uint64_t resident_mib = 512;
#endif
    // 64 proxies of up to a kilobyte each (a user and password included), and then some.
    static constexpr std::size_t kOutputBytes = 96 * 1024;
};

// Set once by proxy_lookup_hook, before any thread starts.
std::optional<Box>& box() {
    static std::optional<Box> box;
    return box;
}

std::string seconds_text(std::chrono::milliseconds time) { return std::to_string(time.count() / 1000); }

SystemProxies boxed_lookup(const Box& settings, std::string_view url) {
    const ProcessLimits limits{.wall = settings.wall,
                               .output_bytes = Box::kOutputBytes,
                               .resident_bytes = settings.resident_mib * 1024 * 1024,
                               .cpu_seconds = settings.cpu_seconds};
    auto run = run_limited_process(settings.program, {std::string(kLookupFlag), std::string(url)}, limits);
    if (!run) return {{std::string(kDirect)}, "the proxy lookup could not start: " + run.error().message};
    std::string limit;
    std::string problem;
    if (run->hit == LimitHit::wall) {
        limit = "its deadline (" + seconds_text(settings.wall) + " s)";
        problem = "the proxy lookup took longer than " + seconds_text(settings.wall) + " s";
    } else if (run->hit == LimitHit::memory) {
        limit = "its memory limit (" + std::to_string(settings.resident_mib) + " MiB resident)";
        problem = "the proxy lookup passed its memory limit of " + std::to_string(settings.resident_mib) + " MiB";
    } else if (run->signal == SIGXCPU) {
        limit = "its CPU limit (" + std::to_string(settings.cpu_seconds) + " s)";
        problem = "the proxy lookup used more than " + std::to_string(settings.cpu_seconds) + " s of CPU time";
    } else if (run->hit == LimitHit::none && run->signal) {
        problem = "the proxy lookup ended by signal " + std::to_string(*run->signal);
    } else if (run->hit == LimitHit::none && run->process.exit_code != 0) {
        problem = "the proxy lookup failed (exit code " + exit_code_text(run->process.exit_code) + ")";
    }
    if (!limit.empty())
        log::app().warn("system proxy lookup for {} killed at {}, {} MiB resident at most", url, limit,
                        run->peak_resident_bytes / (1024 * 1024));
    if (!problem.empty()) return {{std::string(kDirect)}, problem};
    // An answer past the output bound keeps its complete lines.
    LookupAnswer lookup = read_lookup_answer(run->process.standard_output);
    if (lookup.left_out > 0 || run->hit == LimitHit::output)
        log::app().warn("system proxy answer for {} cut to its first {} proxies ({} more{})", url,
                        lookup.answer.proxies.size(), lookup.left_out,
                        run->hit == LimitHit::output ? ", and more than " + std::to_string(Box::kOutputBytes) + " bytes"
                                                     : std::string());
    return std::move(lookup.answer);
}

// For an executable without the hook (the test programs): one thread asks libproxy, one lookup
// after the other, for the life of the process. libproxy cannot be told to give up, so callers
// wait for their answer only so long, and while the thread is still inside a lookup that outlived
// its caller, further callers are answered at once.
struct Lookup {
    std::string url;
    bool done = false;
    SystemProxies answer;
};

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
            SystemProxies answer = ask_libproxy(factory, lookup->url).answer;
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

template <typename Number>
void development_setting([[maybe_unused]] const Environment& env, [[maybe_unused]] const char* variable,
                         [[maybe_unused]] Number& value) {
#if OI_HOSTS_FROM_ENV
    const auto text = env(variable);
    if (!text) return;
    Number parsed{};
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    if (error == std::errc() && end == text->data() + text->size() && parsed > 0) value = parsed;
#endif
}

}  // namespace

std::optional<int> proxy_lookup_hook(const std::vector<std::string>& args, const Environment& env) {
    if (args.size() == 3 && args[1] == kLookupFlag) return serve_lookup(args[2]);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;  // asked in process, as an executable without the hook
    // The lookup program starts in a tenth of the time this executable takes to load its window's
    // libraries; a copy of the executable alone (some tests run one) looks up in a child of itself.
    const std::filesystem::path helper = self.parent_path() / kProxyLookupProgram;
    Box settings{.program = ::access(helper.c_str(), X_OK) == 0 ? helper.string() : self.string()};
    long seconds = 0;
    development_setting(env, "OI_PROXY_LOOKUP_SECONDS", seconds);
    if (seconds > 0) settings.wall = std::chrono::seconds(seconds);
    development_setting(env, "OI_PROXY_LOOKUP_CPU_SECONDS", settings.cpu_seconds);
    development_setting(env, "OI_PROXY_LOOKUP_MEMORY_MIB", settings.resident_mib);
    box() = std::move(settings);
    return std::nullopt;
}

SystemProxies system_proxies(std::string_view url) {
    if (const auto& settings = box()) return boxed_lookup(*settings, url);
    static LookupThread* const thread = new LookupThread;
    return thread->ask(url);
}

}  // namespace oi::platform
