/*
 * Carries a log record from a Logger to the outputs. Each Logger points at a spdlog logger kept in
 * one registry, which creates it on first use with the current outputs and threshold. The outputs
 * format a record with LineFormatter, where masking and escaping happen, and write the line
 * straight to a descriptor. Until setup_in or set_outputs is called, lines go to standard output
 * alone; those calls then change the existing loggers in place as well as what later ones start
 * with.
 */
#include "core/log_outputs.h"

#include <fcntl.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "core/strings.h"

namespace oi::log {

namespace {

std::string_view level_word(spdlog::level::level_enum level) {
    using Level = spdlog::level::level_enum;
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::err: return "ERROR";
        case Level::critical: return "CRITICAL";
        case Level::off:
        case Level::n_levels: break;
    }
    return "OFF";
}

// verbatim() marks its records with this as their source file: the source location is the one
// field of a record that nothing else here fills in, and a pointer comparison cannot be matched
// by any text a message holds.
constexpr char kVerbatimMark[] = "verbatim";

// The message as it goes into a line: URLs' user information masked (the log goes into bug
// reports; here no call site can forget it), then escaped unless verbatim() vouched for it.
// `escaped` holds the bytes when they had to change.
std::string_view line_message(const spdlog::details::log_msg& msg, std::string& escaped) {
    // The result is a view of either the record's own bytes or `escaped`, so both must outlive its
    // use.
    std::string_view payload(msg.payload.data(), msg.payload.size());
    if (payload.find("://") != std::string_view::npos) {
        escaped = mask_url_userinfo(payload);
        payload = escaped;
    }
    // Tested after the masking, so verbatim text loses its URL user information too and skips only
    // the escaping.
    if (msg.source.filename == kVerbatimMark) return payload;
    // Most messages are printable ASCII without a backslash, which the escaping leaves as it is:
    // they go out without a copy.
    if (std::all_of(payload.begin(), payload.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }))
        return payload;
    escaped = escape_for_one_line(payload);
    return escaped;
}

// Turns a record into one finished line, break included. It holds no state, so clone can hand out
// a new one.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        // Declared out here because line_message may return a view into it, which must last until
        // the line is formatted.
        std::string escaped;
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
        fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       level_word(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       line_message(msg, escaped));
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Goes on after short writes and interrupted calls. `error` is set only when the result is false.
bool write_all(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes each record to a descriptor. The base class holds its mutex around sink_it_, so lines
// from several threads do not mix within one output, even when a line takes more than one write.
class FdOutput final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FdOutput(int fd, std::string name, bool owns_fd) : fd_(fd), name_(std::move(name)), owns_fd_(owns_fd) {
        // Replaces the pattern formatter that the base class starts with; without this, lines
        // would lack the format and the escaping.
        set_formatter_(make_line_formatter());
    }
    ~FdOutput() override {
        // Runs when the last logger or list holding this output lets go. Standard output is passed
        // in as not owned and stays open.
        if (owns_fd_) ::close(fd_);
    }
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        int error = 0;
        if (write_all(fd_, line.data(), line.size(), error)) return;
        // If standard error is gone too, the line is lost for this output; nothing else to do.
        std::string escaped;
        // The report repeats the record's level, target and message, then the whole line, so what
        // could not be written can still be read on standard error.
        std::string report =
            fmt::format("logging failed: cannot write to {}: {} (os error {}); record [{}][{}] {}; line: {}", name_,
                        std::strerror(error), error, level_word(msg.level),
                        std::string_view(msg.logger_name.data(), msg.logger_name.size()), line_message(msg, escaped),
                        std::string_view(line.data(), line.size()));
        // The line normally brings its own break; one is added only when it is absent.
        if (report.empty() || report.back() != '\n') report.push_back('\n');
        int ignored = 0;
        write_all(STDERR_FILENO, report.data(), report.size(), ignored);
    }
    // Lines go to write directly and nothing is buffered in this class, so there is nothing to
    // flush.
    void flush_() override {}

private:
    int fd_;
    std::string name_;
    bool owns_fd_;
};

// The state behind all loggers. `mutex` guards the other members, and code that reads or changes
// them takes it first. The starting output and threshold let code log before any setup has run.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<spdlog::sink_ptr> outputs{make_fd_output(STDOUT_FILENO, "standard output", false)};
    Level threshold = Level::info;
};

// Never destroyed: a detached task (the bug report configuration) may still log while the
// process exits, after static destructors have run.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Finds or creates under one lock, so two threads asking for a new name get the same logger.
// Loggers are never erased from the map, so the reference stays good for the rest of the run.
spdlog::logger& get(std::string_view name) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto found = reg.loggers.find(name);
    if (found == reg.loggers.end()) {
        // The logger gets its own copy of the output list, which is why set_outputs has to visit
        // every existing logger.
        auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.outputs.begin(), reg.outputs.end());
        logger->set_level(to_backend(reg.threshold));
        found = reg.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *found->second;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

spdlog::sink_ptr make_fd_output(int fd, std::string name, bool owns_fd) {
    return std::make_shared<FdOutput>(fd, std::move(name), owns_fd);
}

spdlog::level::level_enum to_backend(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::err: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
        // Off and any value outside the enum both end at off, which lets nothing through.
        case Level::off: break;
    }
    return spdlog::level::off;
}

bool Logger::should_log(Level level) const noexcept { return backend_->should_log(to_backend(level)); }

void Logger::write(Level level, std::string_view message, bool verbatim) {
    // The source file field carries the mark to line_message; an ordinary message has a null
    // there, which never equals the mark.
    backend_->log(spdlog::source_loc{verbatim ? kVerbatimMark : nullptr, 0, nullptr}, to_backend(level),
                  spdlog::string_view_t(message.data(), message.size()));
}

// Each of these five looks its backend up once, at the first call, and keeps the pointer. That
// works because set_outputs changes backends in place; replacing one in the registry would leave
// these on the old one.
Logger& app() {
    static Logger logger(get(kAppTarget));
    return logger;
}
Logger& parser() {
    static Logger logger(get(kParserTarget));
    return logger;
}
Logger& download() {
    static Logger logger(get(kDownloadTarget));
    return logger;
}
Logger& report() {
    static Logger logger(get(kReportTarget));
    return logger;
}
Logger& util() {
    static Logger logger(get(kUtilTarget));
    return logger;
}

void verbatim(Logger& logger, Level level, std::string_view text) {
    // Logger::write does not check the threshold itself, so it is checked here.
    if (logger.should_log(level)) logger.write(level, text, true);
}

Level threshold_from_args(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == "--debug") return Level::debug;
    return Level::info;
}

// Replaces the outputs and threshold for existing loggers and for those created later. An old
// output that nothing holds any more is destroyed, and closes its descriptor if it owns it.
void set_outputs(std::vector<spdlog::sink_ptr> outputs, Level threshold) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.outputs = std::move(outputs);
    reg.threshold = threshold;
    for (auto& [name, logger] : reg.loggers) {
        logger->sinks() = reg.outputs;
        logger->set_level(to_backend(threshold));
    }
}

Level threshold() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.threshold;
}

// The outputs are switched last, so a failure on the way returns with logging still going where it
// went before.
Result<std::filesystem::path> setup_in(const std::filesystem::path& dir, const std::string& file_name,
                                       Level threshold) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(Error::from_error_code(ec));
    }
    std::filesystem::path path = dir / file_name;
    // Checked once at start only: a run that logs past the limit keeps its whole record.
    if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > kMaxLogFileSizeAtStart && !ec) {
        // A file of exactly 40000 bytes is kept and one of 40001 is removed. If the size cannot be
        // read, `ec` is set and the file stays.
        std::filesystem::remove(path, ec);
        if (ec) return fail(Error::from_error_code(ec));
    }
    // O_APPEND puts each write at the current end of the file, so another process logging to it is
    // not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(errno));
    // The log file's output now owns `fd` and closes it, so it must not be closed here.
    set_outputs({make_fd_output(STDOUT_FILENO, "standard output", false),
                 make_fd_output(fd, "log file " + path.string(), true)},
                threshold);
    return path;
}

}  // namespace oi::log
