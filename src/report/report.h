#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/product.h"
#include "core/task.h"
#include "net/http_client.h"

// The bug report of a failed installation: the report service names an upload location, and the
// installer's compressed log goes there with a fixed set of form fields.
namespace oi::report {

inline constexpr const char* kGetConfigFailure = "Failed to get bug report config";
// Each request of the report (configuration, upload) ends within this time, moving or not.
inline constexpr std::chrono::milliseconds kRequestDeadline{30'000};
// The longest a failed run waits for the report service's answer before it gives up on the report:
// a run that fails in milliseconds (a feed that is not there) still reports, and a service that
// does not answer delays the failure screen by no more than this.
inline constexpr std::chrono::milliseconds kConfigWait{10'000};

struct BugReportConfig {
    std::uint32_t version = 0;
    std::string server_url;

    friend bool operator==(const BugReportConfig&, const BugReportConfig&) = default;
};

// Either {"version": N, "server_url": "..."} (other keys ignored, neither of the two twice) or
// [N, "..."].
Result<BugReportConfig> parse_bug_report_config(std::string_view body);

// The upload location the service gives for `identifier` at `version`.
Result<std::string> get_bug_report_config(const std::string& identifier, const std::string& version,
                                          std::string_view service_base, const net::ProxyVariables& proxies);

// Filled at most once by the configuration task, which marks it settled when it ends, with a
// location or without; the failure path waits for that within a bound.
struct ReportUrlHolder {
    std::mutex mutex;
    std::condition_variable settled_changed;
    std::string url;
    bool settled = false;
};

// Fetches the upload location for `app_id`.installer on a task of its own and stores it in
// `holder`. The task owns everything it uses, so the caller may also detach it.
Task<void> start_report_config_task(std::shared_ptr<ReportUrlHolder> holder, std::string app_id, std::string version,
                                    std::string service_base, net::ProxyVariables proxies);

// Sends the report once the holder is settled with a location, waiting for that at most `wait`;
// true when it tried.
bool send_report_if_configured(ReportUrlHolder& holder, const std::string& app_id, const std::string& name,
                               const std::string& version, const net::ProxyVariables& proxies,
                               std::chrono::milliseconds wait = kConfigWait);

// The whole file, every URL's user information masked (mask_url_userinfo), as one gzip member:
// level 6, no name, mtime 0, OS "unknown" (255).
Result<std::string> compress_file_to_bytes(const std::filesystem::path& path);

// A random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// Uploads the installer's log of `app_id`/`name` to `url`. Only a transport failure is an error;
// a missing home, a missing or unreadable log and a rejected upload all count as done.
Status report_error_to_server(const std::string& url, const std::string& app_id, const std::string& name,
                              const std::string& version, const net::ProxyVariables& proxies);

}  // namespace oi::report
