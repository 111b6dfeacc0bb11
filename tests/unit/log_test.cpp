/*
 * Checks logging from the layout of a single line up to the file on disk. The plain tests hand
 * fixed input to the line formatter, the argument check and the path lookup, while the LogTest
 * cases install real outputs through setup_in or set_outputs, log through the module loggers and
 * mostly read the file back. Those outputs and the threshold are shared by the whole process, so
 * the fixture puts standard output at info level back after each case.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app/commands.h"
#include "app/startup.h"
#include "core/log_outputs.h"
#include "support/test_support.h"

namespace {

using oi::log::Level;
using oi::test::read_file;
using oi::test::RecordingHost;
using oi::test::TempDir;

// Counts how often it is formatted, to prove that records under the threshold are not.
struct CountsFormatting {
    // A pointer, so that copies of the value share the test's counter and it can be raised through
    // the const reference the formatter receives.
    int* count;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses fmt, so the unnamed namespace
// is closed before it and opened again after it.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(const CountsFormatting& value, fmt::format_context& ctx) const {
        ++*value.count;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

class LogTest : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed, so the logger has let go of outputs that point into the
    // temporary folder by the time the folder object goes away.
    void TearDown() override {
        oi::log::set_outputs({oi::log::make_fd_output(STDOUT_FILENO, "standard output", false)}, Level::info);
    }
    TempDir dir_;
};

std::string format_at(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                      std::string_view message) {
    // The record is built by hand instead of going through a logger, which lets the caller fix the
    // time and makes the whole line comparable. Target and message are only viewed by the record,
    // so both must outlive the format call below.
    spdlog::details::log_msg msg(when, spdlog::source_loc{}, target, oi::log::to_backend(level), message);
    spdlog::memory_buf_t out;
    oi::log::make_line_formatter()->format(msg, out);
    return std::string(out.data(), out.size());
}

TEST(LogFormat, LinesUseUtcAndUpperCaseLevelWords) {
    // 2025-02-02 23:30:05 UTC, while a zone nine hours ahead already has 3 February.
    oi::test::ScopedEnv tz("TZ", "XYZ-9");
    // The C library may keep the old zone until tzset reads TZ again. In POSIX notation XYZ-9 lies
    // nine hours east of UTC, so local time here would be 08:30:05 on 3 February and a formatter
    // using it would fail on both date and hour.
    tzset();
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1738539005));
    struct Case {
        Level level;
        std::string_view word;
    };
    for (auto [level, word] : {Case{Level::err, "ERROR"}, Case{Level::warn, "WARN"}, Case{Level::info, "INFO"},
                               Case{Level::debug, "DEBUG"}, Case{Level::trace, "TRACE"}}) {
        EXPECT_EQ(format_at(when, level, "online_installer::download", "m"),
                  "[2025-02-02][23:30:05][" + std::string(word) + "][online_installer::download] m\n");
    }
    tzset();
}

TEST(LogFormat, OutsideTextCannotStartALineOfItsOwn) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1738573445));
    struct Case {
        std::string message;
        std::string written;
    };
    // Line feeds and carriage returns come out as visible escapes, so a forged prefix stays inside
    // the line that carried it. Quotes and backslashes pass unchanged. In the last case the lone
    // byte E9 is not valid UTF-8 and is written as \xe9, the line separator U+2028 is written by
    // its code point, and the escape byte that would start a terminal sequence becomes \x1b.
    const std::vector<Case> cases = {
        {"frontend init", "frontend init"},
        {"Extracting file: /c/core.7z to \"/home/a \\\"b\\\"\"",
         "Extracting file: /c/core.7z to \"/home/a \\\"b\\\"\""},
        {"start download component core\n[2025-02-03][09:04:05][ERROR][online_installer] forged 2",
         "start download component core\\n[2025-02-03][09:04:05][ERROR][online_installer] forged 2"},
        {"7z errors: ERROR: x.7z\r\nCannot open the file as archive\n",
         "7z errors: ERROR: x.7z\\r\\nCannot open the file as archive\\n"},
        {"7z output: - caf\xE9.txt \xE2\x80\xA8\x1B[2J", "7z output: - caf\\xe9.txt \\u{2028}\\x1b[2J"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_at(when, Level::info, "online_installer", c.message),
                  "[2025-02-03][09:04:05][INFO][online_installer] " + c.written + "\n")
            << c.message;
}

TEST(LogThreshold, OnlyTheExactDebugArgumentRaisesIt) {
    struct Case {
        std::vector<std::string> args;
        Level expected;
    };
    // The argument may stand at any later position, but a different case, an attached value, a
    // single dash or a leading space leaves the threshold at info.
    const std::vector<Case> cases = {
        {{"/app/installer"}, Level::info},
        {{"/app/installer", "--debug"}, Level::debug},
        {{"/app/installer", "--feed-url", "http://x/", "--debug"}, Level::debug},
        {{"/app/installer", "--DEBUG"}, Level::info},
        {{"/app/installer", "--debug=1"}, Level::info},
        {{"/app/installer", "-debug"}, Level::info},
        {{"/app/installer", " --debug"}, Level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(oi::log::threshold_from_args(c.args), c.expected) << c.args.back();
}

TEST_F(LogTest, EveryLineReachesTheFileAndDebugOnlyAboveTheThreshold) {
    // Neither a nor b exists yet, so this also needs setup_in to create the missing folders.
    auto path = oi::log::setup_in(dir_.path() / "a" / "b", "x.log", Level::info);
    ASSERT_TRUE(path) << path.error().message;
    int formatted = 0;
    oi::log::download().debug("hidden {}", CountsFormatting{&formatted});
    oi::log::app().info("frontend init");
    oi::log::parser().error("boom {}", 42);
    // Zero shows that the level is checked before the arguments are formatted, so a suppressed
    // debug call costs no formatting.
    EXPECT_EQ(formatted, 0);
    const std::string text = read_file(*path);
    // regex_match must cover the whole text, so a leaked debug line or any other extra output
    // fails here, as would a wrong order of the two lines.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[online_installer\] frontend init
\[[-\d]+\]\[[:\d]+\]\[ERROR\]\[online_installer::parser\] boom 42
)"))) << text;

    // Setting up again on the same file changes the threshold; the same debug call is now
    // formatted exactly once and written.
    ASSERT_TRUE(oi::log::setup_in(dir_.path() / "a" / "b", "x.log", Level::debug));
    oi::log::download().debug("shown {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_THAT(read_file(*path), ::testing::EndsWith("[DEBUG][online_installer::download] shown counted\n"));
}

TEST_F(LogTest, OnlyThePagesOwnNotesKeepTheirLineBreaks) {
    auto path = oi::log::setup_in(dir_.path(), "x.log", Level::info);
    ASSERT_TRUE(path);
    RecordingHost host;
    oi::app::CommandTable table(host, oi::test::plan_from_environment());
    bool answered = false;
    // The handler has to answer before dispatch returns, because the flag is checked right after
    // it; the answer is a JSON null.
    table.dispatch("log", {{"message", "first\nsecond"}},
                   [&](oi::Result<nlohmann::json> answer) { answered = answer && answer->is_null(); });
    EXPECT_TRUE(answered);
    oi::log::app().info("end download component {}", "core\n[2025-02-03][09:04:05][ERROR][online_installer] forged");
    // Keeping line breaks does not get a record past the threshold: this one must be absent from
    // the lines compared below.
    oi::log::verbatim(oi::log::download(), Level::debug, "under the threshold");
    std::vector<std::string> lines;
    std::istringstream text(read_file(*path));
    const std::regex time(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])");
    // The pattern is anchored at the start, so it strips the real timestamp but leaves the forged
    // one in the middle of the last line. The continuation line "second" has no prefix to strip.
    for (std::string line; std::getline(text, line);) lines.push_back(std::regex_replace(line, time, ""));
    EXPECT_THAT(lines, ::testing::ElementsAre("[INFO][online_installer] first", "second",
                                              "[INFO][online_installer] end download component "
                                              "core\\n[2025-02-03][09:04:05][ERROR][online_installer] forged"));
}

TEST_F(LogTest, AnOversizedFileIsReplacedOnlyAtStart) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    // The limit is inclusive: 40000 bytes are kept and 40001 are not. In the 40000 case the new
    // line takes the file past the limit and the old content still stays, because the size matters
    // at setup and not at each write.
    for (auto [size, kept] : {Case{40001, false}, Case{40000, true}, Case{10, true}}) {
        const auto file = dir_.path() / "x.log";
        oi::test::write_file(file, std::string(size, 'o'));
        ASSERT_TRUE(oi::log::setup_in(dir_.path(), "x.log", Level::info));
        oi::log::app().info("line");
        const std::string text = read_file(file);
        EXPECT_EQ(text.starts_with(std::string(size, 'o')), kept) << size;
        EXPECT_THAT(text, ::testing::EndsWith("[INFO][online_installer] line\n"));
        // A kept file has grown by the new line; a replaced one holds little more than that line
        // and is far shorter than before.
        EXPECT_EQ(text.size() > size, kept) << size;
    }
}

TEST_F(LogTest, SetupFailsWhenTheFileCannotBeOpened) {
    // A folder in the file's place makes the open fail whatever the user's rights, whereas a
    // permission bit would not stop a test run as root.
    std::filesystem::create_directory(dir_.path() / "x.log");
    auto result = oi::log::setup_in(dir_.path(), "x.log", Level::info);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, ::testing::HasSubstr("Is a directory"));
}

TEST_F(LogTest, AFailingOutputIsReportedAndTheOtherStillGetsTheLine) {
    const auto file = dir_.path() / "ok.log";
    // Writing to a descriptor opened for reading fails even on /dev/null, which gives a dependable
    // broken output.
    int readonly = ::open("/dev/null", O_RDONLY);
    int good = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The broken output comes first, so the line can reach the file only if the failure does not
    // end the loop over the outputs.
    oi::log::set_outputs(
        {oi::log::make_fd_output(readonly, "broken output", true), oi::log::make_fd_output(good, "log file", true)},
        Level::info);
    ::testing::internal::CaptureStderr();
    oi::log::util().info("still here");
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(read_file(file), ::testing::EndsWith("[INFO][online_installer::util] still here\n"));
    EXPECT_THAT(report, ::testing::HasSubstr("logging failed: cannot write to broken output"));
    // The report carries the message too, so the text is not lost when an output fails.
    EXPECT_THAT(report, ::testing::HasSubstr("still here"));
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
    auto path = oi::log::setup_in(dir_.path(), "x.log", Level::info);
    ASSERT_TRUE(path);
    // Standard output would flood the test log; the file alone shows the property.
    oi::log::set_outputs({oi::log::make_fd_output(::open(path->c_str(), O_WRONLY | O_APPEND), "file", true)},
                         Level::info);
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The long tail of 200 characters gives a torn write more room to show up.
            for (int i = 0; i < kLines; ++i)
                oi::log::download().info("writer {} line {} {}", t, i, std::string(200, 'x'));
        });
    // Joining first makes sure all writers are done before the file is read.
    for (auto& thread : threads) thread.join();
    std::istringstream lines(read_file(*path));
    std::string line;
    int count = 0;
    const std::regex whole(R"(\[[-\d]+\]\[[:\d]+\]\[INFO\]\[online_installer::download\] writer \d line \d+ x{200})");
    // The pattern catches lines that were mixed or cut, and the count of 4 x 300 = 1200 catches
    // lines that were lost.
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogFilePath, LivesUnderLibraryLogsOfTheHomeFolder) {
    TempDir home;
    // HOME points at a temporary folder for this test, so the expected path does not depend on who
    // runs it.
    oi::test::ScopedEnv env("HOME", home.path().c_str());
    auto path = oi::app::log_file_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home.path() / "Library/Logs/com.quillet.harbor.installer" /
                         "Quillet Harborline Video Downloader Installer.log");
}

}  // namespace
