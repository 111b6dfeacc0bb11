#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oi::app {

class Host;

enum class InstallState { Parsing = 1, Downloading = 2, Installing = 3 };

inline constexpr const char* kInstallStateChanged = "install_state_changed";
inline constexpr const char* kInstallFinished = "install_finished";

// install_state_changed: the phase, and the progress of one role in it.
struct InstallStatePayload {
    InstallState state = InstallState::Parsing;
    std::optional<std::string> role;
    std::optional<double> progress;  // percent; written as null when absent or not finite
    std::optional<std::uint64_t> total_bytes;

    bool operator==(const InstallStatePayload&) const = default;
};

// install_finished.
struct InstallResult {
    bool error = false;
    std::optional<std::string> message;

    bool operator==(const InstallResult&) const = default;
};

// An event as the back end makes it; it becomes JSON only where it leaves the process's own
// types: in the script that delivers it to a page, and on the headless installer's output.
using Event = std::variant<InstallStatePayload, InstallResult>;

// "Parsing", "Downloading" or "Installing".
std::string_view state_name(InstallState state);

// "install_state_changed" or "install_finished".
std::string_view event_name(const Event& event);

// {"state":"Downloading","role":null,"progress":42.5,"total_bytes":1048576}; whole numbers keep
// a ".0" (0.0, 100.0) so the page always sees a float.
std::string to_json(const InstallStatePayload& payload);
// {"error":true,"message":"Download failed"}
std::string to_json(const InstallResult& result);
std::string payload_json(const Event& event);

// Hands install_state_changed events to a host at a pace a window can show: progress of one
// phase and role at most once per interval. What a page must see is never held back: the first
// event of a phase or role, a step's end (100 % or more), an event without progress, and the last
// progress of every phase and role, which goes out before any other phase's or role's event and
// at the latest in flush(). Callable from any thread; emission failures are dropped, the run
// goes on (exceptions pass).
class ProgressLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kInterval{50};

    explicit ProgressLimiter(Host& host, Clock clock = &std::chrono::steady_clock::now);
    // Flushes; an exception from the host is dropped here.
    ~ProgressLimiter();
    ProgressLimiter(const ProgressLimiter&) = delete;
    ProgressLimiter& operator=(const ProgressLimiter&) = delete;

    void update(InstallStatePayload payload);
    // Emits every progress still held back.
    void flush();

private:
    struct Stream {
        InstallState state;
        std::optional<std::string> role;
        std::chrono::steady_clock::time_point last_emitted;
        std::optional<InstallStatePayload> held;
    };
    void flush_locked(const Stream* except);

    Host& host_;
    Clock clock_;
    std::mutex mutex_;
    std::vector<Stream> streams_;
};

}  // namespace oi::app
