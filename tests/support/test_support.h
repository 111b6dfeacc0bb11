#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "app/plan.h"
#include "core/log.h"
#include "net/http_client.h"

namespace oi::test {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The plan the installer would resolve at start from this process's environment as it is now,
// so that a test's ScopedEnv settings reach the code under test the way they reach a real run.
inline oi::app::InstallPlan plan_from_environment(const std::vector<std::string>& args = {}) {
    return oi::app::resolve_plan(args, oi::process_environment());
}
inline oi::net::ProxyVariables proxies_from_environment() {
    return oi::net::proxy_variables(oi::process_environment());
}

// Sets an environment variable for the lifetime of the object and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_old_ = false;
    std::string old_;
};

class CaptureSink;

// Collects every log line (in the real line format) while it lives, instead of standard output.
class LogCapture {
public:
    explicit LogCapture(oi::log::Level threshold = oi::log::Level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    // The messages (without the time and level prefix) of lines with `target`, in order.
    std::vector<std::string> messages(std::string_view target) const;
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

private:
    std::shared_ptr<CaptureSink> sink_;
    oi::log::Level old_threshold_;
};

// A host that records every event as "<event> <payload JSON>" and every window operation as
// "script <window> <script>", "close <window>" or "exit <status>", in order. It starts with the
// installer's two windows; exit only records.
class RecordingHost : public oi::app::Host {
public:
    oi::Status emit(const oi::app::Event& event) override;
    oi::Status run_script(std::string_view window, const std::string& script) override;
    bool close_window(std::string_view window) override;
    void exit(int status) override;

    std::vector<std::string> events() const;
    std::vector<std::string> window_calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> window_calls_;
    std::vector<std::string> windows_{"main", "TRACER_WINDOW"};
};

// Checks `condition` every millisecond until it holds or `limit` has passed: a barrier on state
// the test can see, such as a log line. The limit only keeps a broken test from hanging.
// A client that goes straight to the loopback servers, whatever proxy the environment names
// (libcurl reads the proxy variables at every request, not when the client is made), with
// `timeout` for connecting and for a stall.
oi::net::HttpClient direct_client(std::chrono::milliseconds timeout = std::chrono::seconds(30));

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// A loopback port that was free a moment ago, for a server program the test starts itself, and
// whether something accepts connections on it yet.
std::uint16_t free_loopback_port();
bool accepts_connections(std::uint16_t port);

// A server program (a real proxy, say) the test runs in the foreground on a loopback port of its
// own, bound to the test process so it ends with it, and ended by its process id. `command` is
// given the picked port (to write into a configuration) and returns the program's arguments,
// program first; its output goes to `output`. A program that does not listen on the port in time
// is tried again on another, five times at most; running() says whether one did.
class ServerProgram {
public:
    ServerProgram(const std::function<std::vector<std::string>(std::uint16_t port)>& command,
                  std::filesystem::path output);
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

private:
    void start(const std::vector<std::string>& args);
    std::filesystem::path output_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// Path of a file of the shared test vectors (urltestdata.json, encodings.json, ...).
std::filesystem::path testdata(std::string_view name);

// A fresh Ed25519 key pair that signs feeds the way the release tool does.
class FeedSigner {
public:
    FeedSigner();
    ~FeedSigner();
    FeedSigner(const FeedSigner&) = delete;
    FeedSigner& operator=(const FeedSigner&) = delete;
    // Base64 of the raw public key: the build setting's and the .pub file's form.
    std::string public_key() const;
    // The raw 64-byte signature of `bytes`.
    std::string sign(std::string_view bytes) const;
    // The signature file's content for `bytes`: one Base64 line and a line feed.
    std::string signature_file(std::string_view bytes) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace oi::test
