/*
 * Reports a failed installation in two stages that meet in a ReportUrlHolder. A background task
 * asks the service for an upload location, checks the answer strictly, stores the location under
 * the holder's mutex and marks the holder settled on every way out. The failure path waits on that
 * holder, then masks and gzips the installer's log and posts it with the form fields. Both stages
 * build their HTTP client through plain_client, so they share the deadline and the proxy rules. An
 * upload failure is returned as a Status, which send_report_if_configured drops.
 */
#include "report/report.h"

#include <zlib.h>

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace oi::report {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The ranges are spelled out because isalnum depends on the locale, while the encoding must not.
bool is_form_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

// application/x-www-form-urlencoded, byte by byte, as browsers serialise form fields.
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_form_safe(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            // The two halves of the byte pick its digits: "/" is 0x2F and becomes "%2F". A
            // character of several UTF-8 bytes gives one such group for each byte.
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0x0F];
        }
    }
    return out;
}

// One prefix for every way a configuration body can be wrong, whether the JSON is broken or a
// field does not fit.
std::unexpected<Error> undecodable(const std::string& detail) {
    return fail("error decoding response body: " + detail);
}

std::optional<std::uint32_t> as_version(const nlohmann::json& value) {
    // Only a plain non-negative integer: 2.0, "2" or a value past 32 bits is not a version.
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// Shared by the object and the array form, so both apply the same type checks. The version is
// checked first and names the error when both values are wrong.
Result<BugReportConfig> config_from(const nlohmann::json& version, const nlohmann::json& server_url) {
    auto number = as_version(version);
    if (!number) return undecodable("invalid type for `version`: " + version.dump() + ", expected u32");
    if (!server_url.is_string())
        return undecodable("invalid type for `server_url`: " + server_url.dump() + ", expected a string");
    return BugReportConfig{*number, server_url.get<std::string>()};
}

// Not the feed client: no installer user agent. Its requests go the way the feed's go, proxy
// variables and NO_PROXY included, so one run never sends its feed through a proxy and its report
// past it. The report must not hold up the failure screen: each request has one overall deadline.
Result<net::HttpClient> plain_client(const net::ProxyVariables& proxies) {
    OI_TRY(settings, net::client_settings(proxies, std::nullopt, 1, false));
    settings->user_agent.clear();
    settings->deadline = kRequestDeadline;
    return net::HttpClient::create(std::move(*settings));
}

// Owns one zlib stream that writes a single gzip member. Call start() once, then run() once: after
// Z_FINISH the stream takes no more input. It cannot be copied, since zlib's internal state points
// back at stream_ and two copies would both free it.
class Deflater {
public:
    Deflater() = default;
    ~Deflater() {
        if (started_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Status start() {
        // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of
        // its own format.
        if (deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail("cannot start gzip compression");
        // Set as soon as the stream exists, so the destructor frees it even when setting the
        // header fails below, and never ends a stream that was not initialised.
        started_ = true;
        // A fixed header (no name, no time, "unknown" system) makes the same log give the same bytes.
        header_.os = 255;
        header_.time = 0;
        // Must come after deflateInit2 and before the first deflate call. zlib keeps the pointer
        // and reads the header while compressing, which is why header_ is a member and not a
        // local.
        if (deflateSetHeader(&stream_, &header_) != Z_OK) return fail("cannot set the gzip header");
        return {};
    }

    Result<std::string> run(std::string_view input) {
        // avail_in and avail_out are 32 bits wide; a large log goes through in slices.
        constexpr std::size_t kSlice = std::size_t{1} << 20;
        std::string out;
        std::size_t offset = 0;
        int flush = Z_NO_FLUSH;
        while (flush != Z_FINISH) {
            // An input of 2.5 MiB goes through as 1, 1 and 0.5 MiB, and the slice that reaches the
            // end switches to Z_FINISH. Empty input reaches the end at once and still gives a
            // complete, empty gzip member.
            const std::size_t slice = std::min(kSlice, input.size() - offset);
            // zlib's input pointer is not const by default, but deflate only reads through it.
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offset));
            stream_.avail_in = static_cast<uInt>(slice);
            offset += slice;
            flush = offset == input.size() ? Z_FINISH : Z_NO_FLUSH;
            do {
                const std::size_t have = out.size();
                out.resize(have + kSlice);
                stream_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
                stream_.avail_out = static_cast<uInt>(kSlice);
                const int code = deflate(&stream_, flush);
                // Cuts off the part of the block deflate did not fill. A block filled to the last
                // byte may mean more output is pending, so the loop goes round again. That extra
                // call can find nothing to do and return Z_BUF_ERROR, which is harmless; only
                // Z_STREAM_ERROR counts as a failure.
                out.resize(have + kSlice - stream_.avail_out);
                if (code == Z_STREAM_ERROR) return fail("gzip compression failed");
            } while (stream_.avail_out == 0);
        }
        return out;
    }

private:
    z_stream stream_{};
    // Zero-initialised, so its name, comment and extra pointers are null and zlib leaves those
    // parts out of the header.
    gz_header header_{};
    bool started_ = false;
};

}  // namespace

Result<BugReportConfig> parse_bug_report_config(std::string_view body) {
    // nlohmann would skip a byte order mark; the service's answers never carry one.
    if (body.starts_with("\xEF\xBB\xBF")) return undecodable("byte order mark before the value");

    // nlohmann keeps one of two equal keys without a word, so a repeated field would pass unseen.
    bool seen_version = false;
    bool seen_server_url = false;
    std::optional<std::string> repeated;
    const nlohmann::json::parser_callback_t track_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
        // Depth 1 is the outermost object, so a "version" inside a nested value does not count as
        // a repeat. Only the two known keys are tracked; other keys may repeat. The first repeated
        // key is the one reported.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            bool* seen = key == "version" ? &seen_version : (key == "server_url" ? &seen_server_url : nullptr);
            if (seen != nullptr) {
                if (*seen && !repeated) repeated = key;
                *seen = true;
            }
        }
        // Keeps every value: the callback only watches, and returning false would drop the value
        // from the document.
        return true;
    };

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body.begin(), body.end(), track_keys);
    } catch (const nlohmann::json::exception& e) {
        return undecodable(e.what());
    }
    // Checked once parsing has succeeded, so broken JSON is reported as such even when a key was
    // repeated before the break.
    if (repeated) return undecodable("duplicate field `" + *repeated + "`");

    if (document.is_object()) {
        const auto version = document.find("version");
        if (version == document.end()) return undecodable("missing field `version`");
        const auto server_url = document.find("server_url");
        if (server_url == document.end()) return undecodable("missing field `server_url`");
        return config_from(*version, *server_url);
    }
    if (document.is_array()) {
        if (document.size() != 2)
            return undecodable("invalid length " + std::to_string(document.size()) + ", expected 2 elements");
        return config_from(document[0], document[1]);
    }
    return undecodable("invalid type: " + document.dump() + ", expected an object or an array");
}

Result<std::string> get_bug_report_config(const std::string& identifier, const std::string& version,
                                          std::string_view service_base, const net::ProxyVariables& proxies) {
    log::report().info("start get bug report config, {}, {}", identifier, version);
    OI_TRY(client, plain_client(proxies));
    // "versionNubmer" is the service's own spelling of the parameter.
    const std::string url = std::string(service_base) +
                            "/bugreport/BugReport.php?appIdentifier=" + form_encode(identifier) +
                            "&versionNubmer=" + form_encode(version) + "&reqType=getconfig";
    OI_TRY(response, client->get(url));
    const long status = response->head.status;
    if (status < 200 || status > 299) {
        log::report().info("{}", kGetConfigFailure);
        return fail(kGetConfigFailure);
    }
    OI_TRY(config, parse_bug_report_config(response->body));
    // Well-formed JSON is not enough: any version but 2 and an empty location count as a refusal,
    // with the same message as a bad status. start_report_config_task compares against that
    // message to avoid a second log line, so it must stay the same constant in both places.
    if (config->version != 2 || config->server_url.empty()) {
        log::report().info("{}", kGetConfigFailure);
        return fail(kGetConfigFailure);
    }
    return std::move(config->server_url);
}

Task<void> start_report_config_task(std::shared_ptr<ReportUrlHolder> holder, std::string app_id, std::string version,
                                    std::string service_base, net::ProxyVariables proxies) {
    return Task<void>::spawn([holder = std::move(holder), app_id = std::move(app_id), version = std::move(version),
                              base = std::move(service_base), proxies = std::move(proxies)] {
        // Settled however the task ends, so a failed run waits no longer than it must.
        struct Settle {
            // A plain reference is enough here, since the shared_ptr captured by the task outlives
            // this local.
            ReportUrlHolder& holder;
            ~Settle() {
                std::lock_guard lock(holder.mutex);
                holder.settled = true;
                holder.settled_changed.notify_all();
            }
        } settle{*holder};
        auto url = get_bug_report_config(app_id + ".installer", version, base, proxies);
        if (!url) {
            // A refusal has its line already; a request that failed says why here.
            if (url.error().message != kGetConfigFailure)
                log::report().info("no bug report config: {}", url.error().message);
            return;
        }
        log::app().info("get report url: {}", *url);
        // Declared after `settle`, so it is released before Settle's destructor runs. That
        // destructor locks the same mutex, which is not recursive, and would deadlock if this lock
        // were still held.
        std::lock_guard lock(holder->mutex);
        holder->url = std::move(*url);
        log::app().info("success get bug report config");
    });
}

bool send_report_if_configured(ReportUrlHolder& holder, const std::string& app_id, const std::string& name,
                               const std::string& version, const net::ProxyVariables& proxies,
                               std::chrono::milliseconds wait) {
    std::unique_lock lock(holder.mutex);
    // Tests the condition before sleeping, so a task that settled earlier costs no wait and its
    // notification cannot be missed. A stored location is enough on its own, as the task stores it
    // shortly before it settles.
    if (!holder.settled_changed.wait_for(lock, wait, [&] { return holder.settled || !holder.url.empty(); })) {
        log::app().info("no bug report: the report service did not answer within {} ms", wait.count());
        return false;
    }
    // Settled without a location: the request failed or was refused, and there is nowhere to send
    // the log.
    if (holder.url.empty()) return false;
    log::app().info("report error to {}", holder.url);
    // Upload failures are not the caller's concern: the installation has failed either way.
    (void)report_error_to_server(holder.url, app_id, name, version, proxies);
    return true;
}

Result<std::string> compress_file_to_bytes(const std::filesystem::path& path) {
    OI_TRY(content, read_file(path));
    Deflater deflater;
    if (auto started = deflater.start(); !started) return fail(started.error());
    // The file may hold lines of an older installer that wrote URLs as they came.
    return deflater.run(mask_url_userinfo(*content));
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The guid only tells reports apart; any randomness serves when OpenSSL's is unavailable.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    // The upper half of byte 6 holds the version and the top two bits of byte 8 the variant; the
    // rest stays random. 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexLower[bytes[i] >> 4];
        out += kHexLower[bytes[i] & 0x0F];
    }
    return out;
}

Status report_error_to_server(const std::string& url, const std::string& app_id, const std::string& name,
                              const std::string& version, const net::ProxyVariables& proxies) {
    const std::string identifier = app_id + ".installer";
    const auto found = platform::installer_log_file(app_id, name);
    if (!found) return {};
    const std::filesystem::path& log_path = *found;
    log::report().info("log path is {}", debug_quoted(log_path.string()));
    std::error_code ec;
    // With an error_code, a path that cannot be examined gives false instead of throwing, and is
    // treated like a missing log.
    if (!std::filesystem::exists(log_path, ec)) return {};
    auto compressed = compress_file_to_bytes(log_path);
    if (!compressed) return {};

    OI_TRY(client, plain_client(proxies));
    auto field = [](std::string field_name, std::string data, std::optional<std::string> file_name = std::nullopt) {
        // Text fields are masked here. The file part was masked before compression, and changing
        // its gzip bytes now would corrupt it.
        if (!file_name) data = mask_url_userinfo(data);
        return net::MultipartPart{std::move(field_name), std::move(data), std::move(file_name), std::nullopt};
    };
    std::vector<net::MultipartPart> parts;
    parts.push_back(field("app_id", identifier));
    parts.push_back(field("app_detail_name", name));
    parts.push_back(field("app_version", version));
    parts.push_back(field("email", product::kReportEmail));
    parts.push_back(field("error_code", "9999"));
    parts.push_back(field("os_type", "mac"));
    parts.push_back(field("guid", new_uuid_v4()));
    parts.push_back(field("uid", "00:00:00:00:00:00"));
    parts.push_back(field("upload1", std::move(*compressed), identifier + "-mac.zip"));
    OI_TRY(response, client->post_multipart(url, parts));
    // A rejected upload is only logged: a further attempt is not made and the result is still
    // success.
    const long status = response->head.status;
    if (status >= 200 && status <= 299)
        log::report().info("report data sent successfully!");
    else
        log::report().info("Failed to send form data: {}", status);
    return {};
}

}  // namespace oi::report
