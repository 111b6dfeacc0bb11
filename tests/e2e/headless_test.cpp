// The real installer binary, run headless against loopback servers with real archives, an
// isolated HOME and stand-ins for the opener and the privileged runner. Every server listens on
// a free port: the development build takes the configuration server (the alternate feed) and the
// report service from INSTALLER_CONFIG_URL and INSTALLER_REPORT_URL, and where a test serves
// neither they point at a port that refuses connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/process.h"
#include "core/product.h"
#include "core/task.h"
#include "e2e_product.h"
#include "install/extract.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using namespace e2e;
using ::testing::HasSubstr;

// The loop runs while inflate answers Z_OK and stops at the end of the stream as well as at bad or
// cut-off data. The caller gets whatever came out before that, with no sign of which it was, so a
// test has to look for text it expects in the result.
std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 makes inflate expect a gzip header and trailer
    // instead of the zlib ones.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return "";
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int code = Z_OK;
    while (code == Z_OK) {
        char buffer[4096];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what inflate left unused, so the difference is what this round wrote: with
        // 1000 left of 4096, 3096 bytes are appended.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return out;
}

TEST(Headless, InstallsTheProduct) {
    // Over 90 MiB: the product's part plan fetches the core component in four byte ranges.
    constexpr std::uint64_t kPadding = 91ull * 1024 * 1024;
    E2E e(kPadding);
    e.serve(e.core_md5);
    FixtureServer reports;
    // The answer is built when the request comes, from the server's own URL. The upload location
    // it names must stay unasked in a run that succeeds, which the last check of the test
    // confirms.
    reports.route("/bugreport/BugReport.php", [&](const FixtureRequest&) {
        return FixtureResponse{.body = R"({"version":2,"server_url":")" + reports.url("/upload") + "\"}"};
    });
    // This has to be set before install(), which copies it into the environment when it starts the
    // installer.
    e.report_base = reports.url("");
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = run.err_lines();
    // The front() and back() below need lines to look at, so a short output ends the test here.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(),
              R"(install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
    EXPECT_EQ(lines.back(), R"(install_finished {"error":false,"message":null})");
    EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
    EXPECT_EQ(read_file(e.data_root() / "com.quillet.harbor" / "core" / "lib.txt"), "core 2");
    const fs::path padding = e.data_root() / "com.quillet.harbor" / "core" / "padding.bin";
    ASSERT_EQ(fs::file_size(padding), kPadding);
    // The right size alone would not show a range written at the wrong offset. The padding is a
    // position pattern, so comparing it with its source also checks where each part went.
    EXPECT_EQ(md5(padding), md5(e.home / "src" / "core" / "padding.bin"));
    int ranged = 0;
    // Requests that only ask for the size are left out, so the sum counts the fetches of content.
    // A part fetched a second time would push it past four.
    for (const auto& request : e.feed.requests_for("/core.7z")) ranged += oi::test::is_size_request(request) ? 0 : 1;
    EXPECT_EQ(ranged, 4);
    EXPECT_THAT(read_file(e.data_root() / "componments.json"), HasSubstr("\"md5\":\"" + e.core_md5 + "\""));
    EXPECT_EQ(read_file(e.home / "opened"), e.bundle().string() + "\n");
    EXPECT_THAT(read_file(e.log_file()),
                HasSubstr("[INFO][online_installer] install video/harbor/quillet, name: " + std::string(kName) +
                          ", com.quillet.harbor, feed " + e.feed.url("/latest-mac.yml")));
    EXPECT_THAT(run.out, HasSubstr("[INFO][online_installer] Download finished"));
    EXPECT_TRUE(reports.requests_for("/upload").empty());
}

TEST(Headless, ARoleWithALineBreakForgesNoLogLine) {
    E2E e;
    const std::string forged = "[2000-01-01][00:00:00][ERROR][online_installer] forged";
    std::string text = e.feed_text(e.core_md5);
    // 10 is the length of "role: core". The new value is a double-quoted YAML string holding a
    // backslash and an n, which the YAML parser turns into a real line break; the feed text itself
    // gains no extra line.
    text.replace(text.find("role: core"), 10, "role: \"core\\n" + forged + "\"");
    e.feed.serve_file("/core.7z", read_file(e.archives / "core.7z"));
    e.feed.serve_file("/app.zip", read_file(e.archives / "app.zip"));
    // The routes are set one by one because serve() would publish the unaltered feed text.
    e.feed.route("/latest-mac.yml", [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
    // The archive brings its own top folder; the role only names the component in the records.
    EXPECT_EQ(read_file(e.data_root() / "com.quillet.harbor" / "core" / "lib.txt"), "core 2");
    EXPECT_THAT(read_file(e.data_root() / "componments.json"), HasSubstr("\"role\":\"core\\n" + forged + "\""));
    for (const std::string& output : {read_file(e.log_file()), run.out}) {
        // The role is there, on the line of the message that names it.
        EXPECT_THAT(output, HasSubstr("] start download component core\\n" + forged + " 2, url: "));
        // The output is split at its real line breaks. Had the role's break been written raw, the
        // forged text would begin a line of its own; written as backslash and n it stays in the
        // middle of one.
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with(forged)) << line;
    }
}

TEST(Headless, TwoInstallersAtOnceDoNotSpoilEachOther) {
    E2E e;
    // Neither run gets the feed or a file's bytes before the other has asked for them too, so the
    // two overlap from the feed through the downloads into the installation.
    // Shared with the server's connection threads, which may outlive this scope by a moment.
    auto feed_read = std::make_shared<Rendezvous>(2);
    e.feed.route("/latest-mac.yml", [feed_read, text = e.feed_text(e.core_md5)](const FixtureRequest&) {
        feed_read->arrive_and_wait();
        return FixtureResponse{.body = text};
    });
    // Each call makes its own meeting point, so the two archives count their callers separately,
    // and copies of a handler share it through the pointer. Size requests pass without waiting and
    // are not counted. Once two content requests have arrived, later ones go straight through.
    auto file = [](std::string bytes) {
        return [both = std::make_shared<Rendezvous>(2), bytes = std::move(bytes)](const FixtureRequest& request) {
            if (!oi::test::is_size_request(request)) both->arrive_and_wait();
            return oi::test::file_response(request, bytes);
        };
    };
    e.feed.route("/core.7z", file(read_file(e.archives / "core.7z")));
    e.feed.route("/app.zip", file(read_file(e.archives / "app.zip")));
    // One environment covers both runs. install() would set and restore the variables for each
    // run, and as they belong to the whole process, two threads doing so at once would disturb
    // each other.
    E2E::Environment environment(e);
    auto start = [&] {
        return oi::Task<oi::Result<oi::ProcessResult>>::spawn([&] {
            return oi::run_process(OI_INSTALLER_BINARY, {"--headless", "--feed-url", e.feed.url("/latest-mac.yml")});
        });
    };
    // Both runs must be started before either is joined. The first alone would be held at the feed
    // until the rendezvous gives up after 20 seconds, and the runs would not overlap.
    auto first = start();
    auto second = start();
    for (auto* task : {&first, &second}) {
        auto result = task->join();
        // There are two layers to check before the double dereference below: what join() hands
        // back, and the Result of run_process inside it.
        ASSERT_TRUE(result && *result);
        EXPECT_EQ((**result).exit_code, 0) << (**result).standard_error;
    }
    EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new");
    EXPECT_EQ(read_file(e.data_root() / "com.quillet.harbor" / "core" / "lib.txt"), "core 2");
    // Two numbered folders show that each run downloaded into one of its own instead of sharing
    // partial files.
    EXPECT_TRUE(fs::exists(e.data_root() / "installer-cache" / "1"));
    EXPECT_TRUE(fs::exists(e.data_root() / "installer-cache" / "2"));
}

TEST(Headless, FailuresExitWithTheirMessage) {
    struct Case {
        std::string name;
        std::function<std::string(E2E&)> setup;  // returns the feed URL
        std::string message;
    };
    const std::vector<Case> cases = {
        {"feed unreachable at both locations",
         [](E2E&) { return "http://127.0.0.1:" + std::to_string(oi::test::refused_port()) + "/latest-mac.yml"; },
         "get yml info failure"},
        {"a component that never verifies",
         [](E2E& e) {
             // This digest is not the archive's, and the default config_base refuses connections,
             // so the run has no alternate feed to take another digest from.
             e.serve("00112233445566778899aabbccddeeff");
             return e.feed.url("/latest-mac.yml");
         },
         "Download failed"},
        {"a broken bundle archive",
         [](E2E& e) {
             // The file starts with the signature of a ZIP entry and goes on with 300 bytes of
             // filler. It has to be written before serve(), which reads the archives from disk, so
             // that the download itself succeeds and the run fails only at unpacking.
             write_file(e.archives / "app.zip", std::string("PK\x03\x04", 4) + std::string(300, 'x'));
             e.serve(e.core_md5);
             // An older bundle is put in place first, so the checks below can tell that a failed
             // update leaves it as it was.
             fs::create_directories(e.bundle() / "Contents");
             write_file(e.bundle() / "Contents" / "version", "old");
             return e.feed.url("/latest-mac.yml");
         },
         "exec 7z error, error code Some(2)"},
    };
    for (const auto& c : cases) {
        E2E e;
        const std::string url = c.setup(e);
        const Finished run = e.install(url);
        EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.err;
        ASSERT_FALSE(run.err_lines().empty()) << c.name;
        // A failed run ends its error output with the bare message, where a successful one ends
        // with the install_finished event.
        EXPECT_EQ(run.err_lines().back(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(e.home / "opened")) << c.name;
        // What must be on disk depends on the case: a failed download leaves neither core nor
        // bundle, while the broken archive case began with a bundle that has to survive.
        if (c.message == "Download failed") {
            EXPECT_FALSE(fs::exists(e.data_root() / "com.quillet.harbor" / "core")) << c.name;
            EXPECT_FALSE(fs::exists(e.bundle())) << c.name;
        }
        if (c.message.starts_with("exec 7z error")) {
            EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "old");
        }
    }
}

TEST(Headless, AReaderThatGoesAwayOrAClosedOutputChangesNothing) {
    struct Case {
        std::string name;
        std::string script;  // $0 is the installer, $1 the feed
    };
    // In the first script head leaves after one byte, so later writes meet a pipe without a
    // reader; PIPESTATUS[0] passes on the installer's exit code instead of head's. The second
    // starts the installer with descriptor 1 free, so a file it opens may be given that number.
    const std::vector<Case> cases = {
        {"standard output read by head -c 1",
         R"("$0" --headless --feed-url "$1" | head -c 1 > /dev/null; exit "${PIPESTATUS[0]}")"},
        {"standard output closed", R"(exec 1>&-; exec "$0" --headless --feed-url "$1")"},
    };
    for (const auto& c : cases) {
        E2E e;
        e.serve(e.core_md5);
        // The installer is started through bash here and not through install(), so the test sets
        // up the environment it inherits itself.
        E2E::Environment environment(e);
        auto run = oi::run_process("bash", {"-c", c.script, OI_INSTALLER_BINARY, e.feed.url("/latest-mac.yml")});
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exit_code, 0) << c.name << "\n" << run->standard_error;
        EXPECT_EQ(read_file(e.bundle() / "Contents" / "version"), "new") << c.name;
        // Every line reaches the log file once, also when the file got the first free descriptor.
        const std::string log = read_file(e.log_file());
        std::size_t finished = 0;
        // Searching on from at + 1 finds every occurrence. A count of 0 would mean a lost line,
        // and 2 a line written both to the log and to a standard output that had become the same
        // file.
        for (std::size_t at = log.find("] Download finished"); at != std::string::npos;
             at = log.find("] Download finished", at + 1))
            ++finished;
        EXPECT_EQ(finished, 1u) << c.name;
    }
}

TEST(Headless, UncheckedInputIsRefused) {
    struct Case {
        std::string name;
        std::function<std::string(E2E&, FixtureServer& config)> setup;  // returns the feed location
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an alternate feed without a digest",
         [](E2E& e, FixtureServer& config) {
             // The main feed's digest does not match, which sends the run to the alternate feed.
             // That one has an empty YAML string as its md5, and it must not pass for a match.
             e.serve("ffffffffffffffffffffffffffffffff");
             config.route(kAlternatePath,
                          [text = e.feed_text("''")](const FixtureRequest&) { return FixtureResponse{.body = text}; });
             return e.feed.url("/latest-mac.yml");
         },
         "Download failed"},
        {"a feed location of another protocol",
         [](E2E& e, FixtureServer&) {
             // The same feed is served and would install over HTTP on this port, so the protocol
             // is the only thing that can make the run fail.
             e.serve(e.core_md5);
             e.config_base = refused_base();  // no alternate feed either
             return "gopher://127.0.0.1:" + std::to_string(e.feed.port()) + "/latest-mac.yml";
         },
         "get yml info failure"},
        {"a component location of another protocol",
         [](E2E& e, FixtureServer&) {
             e.serve(e.core_md5);
             std::string text = e.feed_text(e.core_md5);
             // 13 is the length of "url: /core.7z". The new location keeps the port and path of
             // the feed server, so a request made in spite of the protocol would show up there.
             text.replace(text.find("url: /core.7z"), 13,
                          "url: dict://127.0.0.1:" + std::to_string(e.feed.port()) + "/core.7z");
             e.feed.route("/latest-mac.yml", [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
             return e.feed.url("/latest-mac.yml");
         },
         "Download failed"},
    };
    for (const auto& c : cases) {
        E2E e;
        FixtureServer config;
        // This comes before the setup, so that a case can still put its own value in place, as the
        // second one does.
        e.config_base = config.url("");
        const std::string url = c.setup(e, config);
        const Finished run = e.install(url);
        EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.out;
        ASSERT_FALSE(run.err_lines().empty()) << c.name;
        EXPECT_EQ(run.err_lines().back(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(e.bundle())) << c.name;
        EXPECT_FALSE(fs::exists(e.data_root() / "com.quillet.harbor" / "core")) << c.name;
        // Nothing was asked of the server in another protocol's words.
        for (const auto& request : e.feed.requests()) EXPECT_EQ(request.method, "GET") << c.name;
        if (c.name == "a component location of another protocol") {
            EXPECT_TRUE(e.feed.requests_for("/core.7z").empty());
        }
    }
}

TEST(Headless, AnEmptyFeedLocationNamesNone) {
    E2E e;
    // The exit code is not checked, since the test serves nothing at the built-in location; only
    // the location named in the output counts.
    const Finished run = e.install("");
    // The built-in location is asked, not an empty one.
    EXPECT_THAT(run.out, HasSubstr("start get feed info from " + std::string(oi::product::kProfileFeedUrl)));
    // The line break right after "from " makes this match an empty location only.
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("start get feed info from \n")));
}

TEST(Headless, RepeatedWrongDigestTakesTheAlternateFeeds) {
    E2E e;
    // The feed's digest is stale; the configuration server's copy of the feed has the right one.
    e.serve("ffffffffffffffffffffffffffffffff");
    FixtureServer config;
    e.config_base = config.url("");
    config.route(kAlternatePath,
                 [text = e.feed_text(e.core_md5)](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("core get md5 from alternate url: " + e.core_md5));
    EXPECT_THAT(read_file(e.data_root() / "componments.json"), HasSubstr("\"md5\":\"" + e.core_md5 + "\""));
    // One request shows that the alternate feed was fetched once and not again for each further
    // attempt.
    EXPECT_EQ(config.requests_for(kAlternatePath).size(), 1u);
}

TEST(Headless, AFailedRunSendsTheBugReport) {
    E2E e;
    FixtureServer reports;
    fail_with_a_report_to(e, reports, "<html>gone</html>");
    const Finished run = e.install(e.feed.url("/latest-mac.yml"));
    EXPECT_EQ(run.exit_code, 1);
    const auto uploads = reports.requests_for("/upload");
    // This must hold before uploads[0] is read; the output is printed because it tells how far the
    // report got.
    ASSERT_EQ(uploads.size(), 1u) << run.out;
    EXPECT_THAT(uploads[0].body, HasSubstr("name=\"upload1\"; filename=\"com.quillet.harbor.installer-mac.zip\""));
    EXPECT_THAT(run.out, HasSubstr("report data sent successfully!"));
    const auto config = reports.requests_for("/bugreport/BugReport.php");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_THAT(config[0].target, HasSubstr("versionNubmer=1.1.3"));
}

TEST(Headless, CredentialsInUrlsReachNoLogReportOrOutput) {
    // Every server's URL carries user information: the feed (and the components it names, resolved
    // against it), the configuration server's alternate feed and the report service, whose answer
    // names an upload location with the password too. The run fails after its downloads, so all of
    // them are logged and the log is uploaded.
    const std::string kSecret = "s3cr3t";
    auto with_userinfo = [&](const std::string& url) {
        return url.substr(0, url.find("://") + 3) + "user:" + kSecret + "@" + url.substr(url.find("://") + 3);
    };
    E2E e;
    FixtureServer reports, config;
    reports.route("/bugreport/BugReport.php", [&](const FixtureRequest&) {
        return FixtureResponse{.body =
                                   R"({"version":2,"server_url":")" + with_userinfo(reports.url("/upload")) + "\"}"};
    });
    reports.route("/upload", [](const FixtureRequest&) { return FixtureResponse{.body = "ok"}; });
    e.report_base = with_userinfo(reports.url(""));
    e.config_base = with_userinfo(config.url(""));
    // A digest that never matches makes the run fail only after its downloads. The feed route is
    // then set anew below, with a condition and a wait.
    e.serve("00112233445566778899aabbccddeeff");
    e.feed.route("/latest-mac.yml",
                 [&e, text = e.feed_text("00112233445566778899aabbccddeeff")](const FixtureRequest& request) {
                     // Without the expected header there is no feed, so the run gets on only if
                     // the installer still sends the credentials it masks in its records.
                     if (request.header("Authorization") != "Basic dXNlcjpzM2NyM3Q=")
                         return FixtureResponse{.status = 401};
                     // The feed is held back until the report location is known. Otherwise the run
                     // could fail with nowhere to send its log, and there would be no upload to
                     // inspect.
                     EXPECT_TRUE(oi::test::wait_until([&] {
                         std::error_code ec;
                         return fs::exists(e.log_file(), ec) &&
                                read_file(e.log_file()).find("success get bug report config") != std::string::npos;
                     }));
                     return FixtureResponse{.body = text};
                 });
    const Finished run = e.install(with_userinfo(e.feed.url("/latest-mac.yml")));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    ASSERT_FALSE(e.feed.requests_for("/core.7z").empty()) << run.out;
    const auto uploads = reports.requests_for("/upload");
    ASSERT_EQ(uploads.size(), 1u) << run.out;
    const std::string& body = uploads[0].body;
    // These three bytes open a gzip stream that uses deflate. They mark where the form's plain
    // fields end and the compressed log begins.
    const std::size_t gzip_start = body.find("\x1f\x8b\x08");
    ASSERT_NE(gzip_start, std::string::npos);
    // The compressed part runs up to the line break and two dashes that start the next multipart
    // boundary.
    const std::string uploaded_log = gunzip(body.substr(gzip_start, body.find("\r\n--", gzip_start) - gzip_start));
    // The masked URLs are there, so the lines that name them were written.
    EXPECT_THAT(uploaded_log, HasSubstr("http://****@127.0.0.1:" + std::to_string(e.feed.port())));
    // The log is searched in its unpacked form because the password could not be found in
    // compressed bytes; of the upload itself only the plain part before the gzip data is searched.
    // at(0) throws if the report configuration was never requested.
    for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
             {"log file", read_file(e.log_file())},
             {"standard output", run.out},
             {"events", run.err},
             {"uploaded log", uploaded_log},
             {"upload fields", body.substr(0, gzip_start)},
             {"report requests", reports.requests_for("/bugreport/BugReport.php").at(0).target}})
        EXPECT_EQ(text.find(kSecret), std::string::npos) << where << ":\n" << text;
}

}  // namespace
