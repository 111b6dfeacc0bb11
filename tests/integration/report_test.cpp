/*
 * Exercises the bug reporter end to end against a local HTTP server: fetching the upload location,
 * storing it for later use, waiting for it when a run fails, and posting the gzipped installer log
 * as a form. A typical test routes canned answers on a FixtureServer, starts a LogCapture, calls
 * into oi::report, then compares the requests the server saw and the lines logged. Since log lines
 * are matched exactly and in order, changing a message or adding one breaks tests here. The small
 * gzip and multipart readers below throw on malformed input, so a damaged upload fails its test
 * instead of being half read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/product.h"
#include "core/task.h"
#include "report/report.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using oi::report::ReportUrlHolder;
using oi::test::FixtureRequest;
using oi::test::FixtureResponse;
using oi::test::FixtureServer;
using oi::test::LogCapture;
using oi::test::ScopedEnv;
using oi::test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kConfigPath = "/bugreport/BugReport.php";
constexpr const char* kReportTarget = "online_installer::report";
constexpr const char* kAppTarget = "online_installer";
// Lowercase only. The 4 opening the third group is the version, and the 8, 9, a or b opening the
// fourth is the variant. Used with regex_match, so extra characters around the id fail too.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

using oi::test::refused_base;

// The report's own lines of the installer's target, without the line the client's proxy discovery
// writes once per host.
std::vector<std::string> report_lines(const LogCapture& logs) {
    std::vector<std::string> lines = logs.messages(kAppTarget);
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("use system proxy "); });
    return lines;
}

// The empty path yields the bare base address, because the code under test appends kConfigPath
// itself.
std::string base_of(const FixtureServer& server) { return server.url(""); }

// The body is moved into the handler, which therefore owns it after this call returns and copies
// it into each response. The route is registered without a query string, although the requests it
// answers carry one.
void answer_config(FixtureServer& server, int status, std::string body) {
    server.route(kConfigPath, [status, body = std::move(body)](const FixtureRequest&) {
        return FixtureResponse{.status = status, .body = body};
    });
}

// Inflates in 4096-byte steps and accepts exactly one complete gzip member. Empty, truncated or
// corrupt input throws, and so do bytes left over after the member.
std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    // 15 selects the largest window, 32 KiB, and adding 16 makes zlib accept only the gzip
    // wrapper, so a raw deflate or zlib stream is rejected.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out;
    // zlib declares next_in as non-const by default, but inflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int code = Z_OK;
    // Z_OK means there may be more to do. Truncated input cannot loop forever, because inflate
    // returns Z_BUF_ERROR once it can make no progress.
    while (code == Z_OK) {
        char buffer[4096];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        // Only the filled part of the buffer is kept: 13 bytes of output leave avail_out at 4083,
        // and 4096 - 4083 = 13.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Z_STREAM_END also means that the trailer's checksum and length matched. The verdict is kept
    // in a variable so that inflateEnd releases the stream before either the throw or the return.
    const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) throw std::runtime_error("not exactly one complete gzip member");
    return out;
}

// One part of a multipart body. An absent file_name means there was no filename parameter, which
// differs from an empty one; headers is the raw block without its closing blank line, and data is
// the raw bytes.
struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string headers;
    std::string data;
};

// Returns the text up to the next double quote, without undoing any escapes, or nullopt when the
// parameter is absent.
std::optional<std::string> disposition_param(const std::string& headers, const std::string& param) {
    // The leading "; " keeps a search for name from matching the tail of filename.
    const std::string key = "; " + param + "=\"";
    const auto at = headers.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    return headers.substr(start, headers.find('"', start) - start);
}

// Splits the body at its delimiters and returns the parts in the order sent, which the upload test
// relies on. Everything after "boundary=" is taken as the boundary, so it has to be the last
// parameter and unquoted.
std::vector<FormPart> parse_multipart(const FixtureRequest& request) {
    const std::string type = request.header("Content-Type");
    const std::string marker = "boundary=";
    const auto at = type.find(marker);
    if (!type.starts_with("multipart/form-data;") || at == std::string::npos)
        throw std::runtime_error("not multipart/form-data: " + type);
    const std::string delimiter = "\r\n--" + type.substr(at + marker.size());
    // The first delimiter in a body has no line break before it. Prepending one lets the same
    // search string find it like the later ones.
    const std::string body = "\r\n" + request.body;
    std::vector<FormPart> parts;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // Two dashes straight after a delimiter mark the closing one, the only successful way out
        // of this function.
        if (body.compare(pos, 2, "--") == 0) return parts;
        const auto head_end = body.find("\r\n\r\n", pos);
        // If head_end is npos, this search starts past the end and also gives npos, so the check
        // below covers both cases.
        const auto next = body.find(delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        FormPart part;
        // The 2 skips the line break after the delimiter and the 4 below skips the blank line.
        // With boundary B and a part "H: v" holding "data", pos is 5, head_end 11 and next 19, so
        // headers is 4 bytes from 7 and data 4 bytes from 15.
        part.headers = body.substr(pos + 2, head_end - pos - 2);
        part.data = body.substr(head_end + 4, next - head_end - 4);
        part.name = disposition_param(part.headers, "name").value_or("");
        part.file_name = disposition_param(part.headers, "filename");
        parts.push_back(std::move(part));
        // The delimiter that ends this part also opens the next one, so the search must not move
        // past it.
        pos = next;
    }
    throw std::runtime_error("multipart body without its closing delimiter");
}

// A home directory with the installer's log where the report looks for it.
struct LogHome {
    // Passing no log still creates the parent directory but leaves the file itself missing.
    explicit LogHome(const std::string& app_id, const std::string& name, std::optional<std::string> log)
        : env("HOME", dir.path().c_str()),
          path(dir.path() / "Library" / "Logs" / (app_id + ".installer") / (name + " Installer.log")) {
        std::filesystem::create_directories(path.parent_path());
        if (log) oi::test::write_file(path, *log);
    }
    // The order of these members matters: env and path are initialised from dir, so dir has to be
    // declared first. Destruction runs in reverse, so env goes before the directory it points at.
    TempDir dir;
    ScopedEnv env;
    std::filesystem::path path;
};

TEST(ReportConfig, QueryCarriesFormEncodedIdentifierAndVersion) {
    struct Case {
        std::string identifier;
        std::string version;
        std::string query;
    };
    // Form encoding, not plain percent encoding: a space becomes +, a literal + becomes %2B, and ~
    // is escaped while * - . _ pass through. Text outside ASCII is escaped per UTF-8 byte, so the
    // two bytes c3 a9 become %C3%A9.
    const std::vector<Case> cases = {
        {"com.quillet.harbor.installer", "1.1.3",
         "appIdentifier=com.quillet.harbor.installer&versionNubmer=1.1.3&reqType=getconfig"},
        {"a b&c=d", "1.0 beta+2", "appIdentifier=a+b%26c%3Dd&versionNubmer=1.0+beta%2B2&reqType=getconfig"},
        {"x/y?z#%", "caf\xc3\xa9~*-._",
         "appIdentifier=x%2Fy%3Fz%23%25&versionNubmer=caf%C3%A9%7E*-._&reqType=getconfig"},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        answer_config(server, 200, R"({"version": 2, "server_url": "http://upload.example/u"})");
        LogCapture logs;
        auto url = oi::report::get_bug_report_config(c.identifier, c.version, base_of(server),
                                                     oi::test::proxies_from_environment());
        ASSERT_TRUE(url) << url.error().message;
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        // The raw target is compared, so parameter order and the exact spelling of the keys count
        // as well as the values. The log line below carries the values unencoded.
        EXPECT_EQ(seen[0].target, std::string(kConfigPath) + "?" + c.query);
        EXPECT_THAT(logs.messages(kReportTarget),
                    ElementsAre("start get bug report config, " + c.identifier + ", " + c.version));
    }
}

// Separates three outcomes: a usable url, an answer that is refused with the fixed failure text
// and logged, and a body that cannot be decoded, whose error is returned without being logged.
TEST(ReportConfig, AnswersDecideTheUrlOrTheFailure) {
    const std::string failure = oi::report::kGetConfigFailure;
    const std::string undecodable = "error decoding response body: ";
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string expected;  // the url, or the start of the error text
        bool ok;
        bool failure_logged;
    };
    // The first four rows succeed. A bad status is refused even when the body is valid. The value
    // 4294967298 is 2^32 + 2, which would pass as version 2 if it were cut to 32 bits, so its row
    // proves that the range is checked.
    const std::vector<Case> cases = {
        {"version 2", 200, R"({"version":2,"server_url":"http://up/x"})", "http://up/x", true, false},
        {"other 2xx", 201, R"({"version":2,"server_url":"http://up/x"})", "http://up/x", true, false},
        {"extra keys", 200, R"({"note":{"version":1},"version":2,"server_url":"http://up/x","n":[1]})", "http://up/x",
         true, false},
        {"array form", 200, R"([2, "http://up/x"])", "http://up/x", true, false},
        {"version 1", 200, R"({"version":1,"server_url":"http://up/x"})", failure, false, true},
        {"array version 3", 200, R"([3, "http://up/x"])", failure, false, true},
        {"empty url", 200, R"({"version":2,"server_url":""})", failure, false, true},
        {"status 500", 500, R"({"version":2,"server_url":"http://up/x"})", failure, false, true},
        {"status 302 without location", 302, R"({"version":2,"server_url":"http://up/x"})", failure, false, true},
        {"not json", 200, "<html>busy</html>", undecodable, false, false},
        {"duplicate version", 200, R"({"version":2,"server_url":"http://up/x","version":2})", undecodable, false,
         false},
        {"duplicate url", 200, R"({"server_url":"http://a/","version":2,"server_url":"http://up/x"})", undecodable,
         false, false},
        {"missing url", 200, R"({"version":2})", undecodable, false, false},
        {"version as text", 200, R"({"version":"2","server_url":"http://up/x"})", undecodable, false, false},
        {"version as float", 200, R"({"version":2.0,"server_url":"http://up/x"})", undecodable, false, false},
        {"version past 32 bits", 200, R"({"version":4294967298,"server_url":"http://up/x"})", undecodable, false,
         false},
        {"negative version", 200, R"({"version":-2,"server_url":"http://up/x"})", undecodable, false, false},
        {"url not a string", 200, R"({"version":2,"server_url":7})", undecodable, false, false},
        {"array of three", 200, R"([2, "http://up/x", 0])", undecodable, false, false},
        {"array reversed", 200, R"(["http://up/x", 2])", undecodable, false, false},
        {"trailing garbage", 200, R"({"version":2,"server_url":"http://up/x"} x)", undecodable, false, false},
        {"string value", 200, R"("http://up/x")", undecodable, false, false},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        answer_config(server, c.status, c.body);
        LogCapture logs;
        auto url = oi::report::get_bug_report_config("id.installer", "1.0", base_of(server),
                                                     oi::test::proxies_from_environment());
        if (c.ok) {
            ASSERT_TRUE(url) << c.name << ": " << url.error().message;
            EXPECT_EQ(*url, c.expected) << c.name;
        } else {
            ASSERT_FALSE(url) << c.name << ": " << *url;
            // The fixed failure text is compared whole. A decoding error is matched only by its
            // prefix, as the detail after it depends on the body.
            if (c.expected == failure) {
                EXPECT_EQ(url.error().message, failure) << c.name;
            } else {
                EXPECT_THAT(url.error().message, StartsWith(c.expected)) << c.name;
            }
        }
        const auto lines = logs.messages(kReportTarget);
        // This has to be a fatal assertion, because lines.back() below is undefined on an empty
        // vector and the size check does not stop the test.
        ASSERT_FALSE(lines.empty()) << c.name;
        // The start line is written in every case; a refusal adds the failure text as a second
        // line.
        EXPECT_EQ(lines.size(), c.failure_logged ? 2u : 1u) << c.name;
        if (c.failure_logged) {
            EXPECT_EQ(lines.back(), failure) << c.name;
        }
    }
}

// A failed connection yields its own message, distinct from kGetConfigFailure, and leaves just the
// start line in the log.
TEST(ReportConfig, TransportErrorIsReturnedUnlogged) {
    LogCapture logs;
    auto url =
        oi::report::get_bug_report_config("id.installer", "1.0", refused_base(), oi::test::proxies_from_environment());
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().message, oi::report::kGetConfigFailure);
    EXPECT_THAT(logs.messages(kReportTarget), ElementsAre("start get bug report config, id.installer, 1.0"));
}

// A refused answer is not a failure of the task: join() still succeeds, the url stays empty and
// the installer's own target gets no line.
TEST(ReportConfigTask, StoresTheUrlOnlyWhenTheServiceGivesOne) {
    struct Case {
        std::string name;
        std::string body;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"configured", R"({"version":2,"server_url":"http://up/report"})", "http://up/report"},
        {"refused", R"({"version":1,"server_url":"http://up/report"})", ""},
    };
    for (const auto& c : cases) {
        FixtureServer server;
        answer_config(server, 200, c.body);
        LogCapture logs;
        auto holder = std::make_shared<ReportUrlHolder>();
        // Joining first is what allows holder->url to be read below without taking its mutex.
        ASSERT_TRUE(oi::report::start_report_config_task(holder, "com.q.app", "2.5", base_of(server),
                                                         oi::test::proxies_from_environment())
                        .join());
        EXPECT_EQ(holder->url, c.stored) << c.name;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        // The task adds ".installer" to the app id. The trailing & pins the version to exactly
        // 2.5, so a longer value such as 2.5.1 would not match.
        EXPECT_THAT(server.requests()[0].target,
                    StartsWith(std::string(kConfigPath) + "?appIdentifier=com.q.app.installer&versionNubmer=2.5&"))
            << c.name;
        if (c.stored.empty()) {
            EXPECT_THAT(report_lines(logs), IsEmpty()) << c.name;
        } else {
            EXPECT_THAT(report_lines(logs), ElementsAre("get report url: " + c.stored, "success get bug report config"))
                << c.name;
        }
    }
}

TEST(ReportConfigTask, WaitsForAHolderInUse) {
    FixtureServer server;
    answer_config(server, 200, R"({"version":2,"server_url":"http://up/report"})");
    auto holder = std::make_shared<ReportUrlHolder>();
    LogCapture logs;
    // Taken before the task starts, so the task cannot store the url before the checks below have
    // run.
    std::unique_lock busy(holder->mutex);
    auto task = oi::report::start_report_config_task(holder, "com.q.app", "2.5", base_of(server),
                                                     oi::test::proxies_from_environment());
    // The task has its location and goes for the holder, which is held here.
    ASSERT_TRUE(oi::test::wait_until([&] { return logs.contains("get report url: http://up/report"); }));
    // Read under the lock this test holds. The location is logged before the mutex is taken and
    // the success line only after the store, so at this point just the first may appear.
    EXPECT_TRUE(holder->url.empty());
    EXPECT_FALSE(logs.contains("success get bug report config"));
    // Has to come before the join, since the task cannot finish while the mutex is held here.
    busy.unlock();
    ASSERT_TRUE(task.join());
    EXPECT_EQ(holder->url, "http://up/report");
    EXPECT_TRUE(logs.contains("success get bug report config"));
}

// A failed run waits for the report service's answer, within a bound: a run that fails before the
// answer arrives still reports, and a service that never answers costs the bound and no more.
TEST(ReportSend, WaitsForTheAnswerWithinItsBound) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        bool location;                             // the answer names an upload location
        std::optional<milliseconds> answer_after;  // none: no answer at all
        bool sends;
    };
    const std::vector<Case> cases = {
        {"answered before the failure", true, milliseconds(0), true},
        {"answered after the failure, within the bound", true, milliseconds(300), true},
        {"answered without a location", false, milliseconds(300), false},
        {"never answered", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer server;
        server.route("/upload", [](const FixtureRequest&) { return FixtureResponse{}; });
        LogHome home("com.q.app", "Q App", "log line\n");
        ReportUrlHolder holder;
        // Plays the part of the config task: url and settled change together under the mutex, then
        // waiters are woken. Settled with an empty url means that the service answered but named
        // no location.
        std::thread answer([&] {
            if (!c.answer_after) return;
            std::this_thread::sleep_for(*c.answer_after);
            std::lock_guard lock(holder.mutex);
            if (c.location) holder.url = server.url("/upload");
            holder.settled = true;
            holder.settled_changed.notify_all();
        });
        // With no delay the answer is in place before the send begins. In the other cases the
        // thread runs alongside the send, and an absent answer_after never equals zero.
        if (c.answer_after == milliseconds(0)) answer.join();
        LogCapture logs;
        const auto started = std::chrono::steady_clock::now();
        const bool sent = oi::report::send_report_if_configured(
            holder, "com.q.app", "Q App", "2.5", oi::test::proxies_from_environment(), milliseconds(2000));
        // Measured before the join, so the time covers the send alone.
        const auto waited = std::chrono::steady_clock::now() - started;
        // Destroying a joinable std::thread terminates the program, so no fatal assertion that
        // could return early may be placed between the thread's start and this join.
        if (answer.joinable()) answer.join();
        EXPECT_EQ(sent, c.sends);
        EXPECT_EQ(server.requests().size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_THAT(report_lines(logs), ElementsAre("report error to " + server.url("/upload")));
        } else if (!c.answer_after) {
            // Only the lower limit is checked, which shows that the full bound was waited out; an
            // upper limit would depend on how busy the machine is.
            EXPECT_GE(waited, milliseconds(2000));
            EXPECT_THAT(report_lines(logs),
                        ElementsAre("no bug report: the report service did not answer within 2000 ms"));
        } else {
            // Checks the whole captured text, not one target, so an answer without a location has
            // to leave no trace at all.
            EXPECT_THAT(logs.text(), IsEmpty());
        }
    }
}

TEST(ReportUpload, SendsTheFieldsInOrderWithTheGzippedLog) {
    std::string log_text;
    // Each line is at least 54 bytes, so the log exceeds 270,000 bytes and takes gunzip many
    // buffer rounds.
    for (int i = 0; i < 5000; ++i)
        log_text += "[2024-01-01][00:00:00][INFO][online_installer] line " + std::to_string(i) + "\n";
    LogHome home("com.q.app", "Q App", log_text);
    FixtureServer server;
    server.route("/upload", [](const FixtureRequest&) { return FixtureResponse{.body = "ok"}; });
    LogCapture logs;
    ASSERT_TRUE(oi::report::report_error_to_server(server.url("/upload"), "com.q.app", "Q App", "2.5",
                                                   oi::test::proxies_from_environment()));
    // The same upload is sent twice so that the guids can be compared: each upload must carry a
    // fresh one.
    ASSERT_TRUE(oi::report::report_error_to_server(server.url("/upload"), "com.q.app", "Q App", "2.5",
                                                   oi::test::proxies_from_environment()));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    std::vector<std::string> guids;
    for (const auto& request : seen) {
        const auto parts = parse_multipart(request);
        std::vector<std::string> names;
        for (const auto& part : parts) names.push_back(part.name);
        // Fatal because it also fixes the number of parts at nine, which the indexes up to
        // parts[8] below depend on.
        ASSERT_THAT(names, ElementsAre("app_id", "app_detail_name", "app_version", "email", "error_code", "os_type",
                                       "guid", "uid", "upload1"));
        const std::vector<std::string> values = {"com.q.app.installer",     "Q App", "2.5",
                                                 oi::product::kReportEmail, "9999",  "mac"};
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(parts[i].data, values[i]) << parts[i].name;
        EXPECT_TRUE(std::regex_match(parts[6].data, kUuidV4)) << parts[6].data;
        guids.push_back(parts[6].data);
        EXPECT_EQ(parts[7].data, "00:00:00:00:00:00");
        // Stops one short of the end: only the last part, the log, may carry a file name.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i].file_name, std::nullopt) << parts[i].name;
        // The name ends in .zip, while the content is a gzip stream, as the gunzip check below
        // requires.
        EXPECT_EQ(parts[8].file_name, "com.q.app.installer-mac.zip");
        for (const auto& part : parts)
            EXPECT_EQ(part.headers.find("Content-Type"), std::string::npos) << part.name << ": " << part.headers;
        EXPECT_EQ(gunzip(parts[8].data), log_text);
    }
    EXPECT_NE(guids[0], guids[1]);
    const std::string log_line = "log path is \"" + home.path.string() + "\"";
    EXPECT_THAT(logs.messages(kReportTarget),
                ElementsAre(log_line, "report data sent successfully!", log_line, "report data sent successfully!"));
}

// No route is set, so the server answers 404. The call still succeeds because the exchange itself
// completed, and the status shows up only in the log.
TEST(ReportUpload, RejectedUploadIsLoggedButNotAnError) {
    LogHome home("com.q.app", "Q App", "x");
    FixtureServer server;
    LogCapture logs;
    EXPECT_TRUE(oi::report::report_error_to_server(server.url("/nowhere"), "com.q.app", "Q App", "2.5",
                                                   oi::test::proxies_from_environment()));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(logs.messages(kReportTarget),
                ElementsAre("log path is \"" + home.path.string() + "\"", "Failed to send form data: 404"));
}

// Unlike a 404, a refused connection makes the call itself fail. The single line leaves no room
// for a failure message in this target.
TEST(ReportUpload, TransportErrorIsReturnedUnlogged) {
    LogHome home("com.q.app", "Q App", "x");
    LogCapture logs;
    EXPECT_FALSE(oi::report::report_error_to_server(refused_base() + "/upload", "com.q.app", "Q App", "2.5",
                                                    oi::test::proxies_from_environment()));
    EXPECT_EQ(logs.messages(kReportTarget).size(), 1u);
}

// A log that cannot be read is not an error either: the call succeeds, the path is still logged,
// and the server receives nothing.
TEST(ReportUpload, WithoutALogFileNothingIsSent) {
    struct Case {
        std::string name;        // the product name, part of the log file's name
        std::string shown_name;  // as the log line spells it
        bool directory_instead;  // a directory where the log should be
    };
    // In the second row a tab is shown as two backslashes and a t, a double quote as one backslash
    // and the quote, and a backslash as three backslashes.
    const std::vector<Case> cases = {
        {"Q App", "Q App", false},
        // The quoted name's own escapes are escaped once more by the log line, where they would
        // otherwise read as the line's escapes.
        {"Q \"Pro\"\\Tab\tNL\nCR\rBEL\x07", "Q \\\"Pro\\\"\\\\\\Tab\\\\tNL\\\\nCR\\\\rBEL\\\\u{7}", false},
        {"Q App", "Q App", true},
    };
    for (const auto& c : cases) {
        LogHome home("com.q.app", c.name, std::nullopt);
        if (c.directory_instead) std::filesystem::create_directories(home.path);
        FixtureServer server;
        server.route("/upload", [](const FixtureRequest&) { return FixtureResponse{}; });
        LogCapture logs;
        EXPECT_TRUE(oi::report::report_error_to_server(server.url("/upload"), "com.q.app", c.name, "2.5",
                                                       oi::test::proxies_from_environment()));
        EXPECT_TRUE(server.requests().empty());
        // Built from the directory rather than from home.path, because the product name in the log
        // line is escaped and can differ from the name on disk.
        const std::string dir = (home.dir.path() / "Library" / "Logs" / "com.q.app.installer").string();
        EXPECT_THAT(logs.messages(kReportTarget),
                    ElementsAre("log path is \"" + dir + "/" + c.shown_name + " Installer.log\""));
    }
}

TEST(ReportCompress, FixedGzipHeaderAndExactRoundTrip) {
    TempDir dir;
    std::string big;
    // Spans several of the compressor's 1 MiB slices and compresses poorly.
    std::uint32_t state = 1;
    // A generator with a fixed start value gives the same bytes on every run, relying on unsigned
    // wraparound. The top byte is used because the low bits repeat quickly; the first state is
    // 1015568748, whose top byte is 60. The 3,000,000 bytes make two full slices and a partial
    // third.
    for (int i = 0; i < 3'000'000; ++i) {
        state = state * 1664525u + 1013904223u;
        big += static_cast<char>(state >> 24);
    }
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The empty entry covers an empty file.
    const std::vector<std::string> contents = {"", "hello report\n", std::string("\0\xff\x1f\x8b", 4), big};
    for (const auto& content : contents) {
        oi::test::write_file(dir / "log", content);
        auto gz = oi::report::compress_file_to_bytes(dir / "log");
        ASSERT_TRUE(gz) << gz.error().message;
        // 18 bytes is the least a gzip member can frame its data with: a 10-byte header and an
        // 8-byte trailer.
        ASSERT_GE(gz->size(), 18u);
        // The header carries no time and no file name, so the output depends on the content alone.
        // That is why compressing the same file again below has to give identical bytes.
        EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
        EXPECT_EQ(gunzip(*gz), content) << content.size();
        EXPECT_EQ(*oi::report::compress_file_to_bytes(dir / "log"), *gz);
    }
}

// The message is the system's error text followed by its number, 2 for a missing file and 21 for a
// directory, so a path that exists but cannot be read as a file is reported too.
TEST(ReportCompress, ReadFailuresCarryTheSystemError) {
    TempDir dir;
    auto missing = oi::report::compress_file_to_bytes(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto directory = oi::report::compress_file_to_bytes(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

TEST(ReportUuid, VersionFourVariantOneAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = oi::report::new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, kUuidV4)) << id;
        // A repeated id collapses into its earlier entry, so a single duplicate would leave fewer
        // than 2000.
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
