// Starting the installer with its window where that cannot work: the start fails as a whole, with
// its cause on standard error and a failure status, and leaves no window behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_support.h"

namespace {

using oi::test::ScopedEnv;
using oi::test::TempDir;
using ::testing::HasSubstr;

TEST(WindowStart, AFailedStartNamesItsCauseAndEndsWithAFailureStatus) {
    TempDir home;
    struct Case {
        const char* name;
        const char* home;
        const char* cause;
    };
    // Logging comes first: without a log file nothing else is tried, not even the display.
    const Case cases[] = {
        {"no log file", "/proc/self/no-home", "failed to run: cannot set up logging: "},
        {"no display", home.path().c_str(), "failed to run: cannot open the display"},
    };
    for (const auto& c : cases) {
        ScopedEnv home_env("HOME", c.home), display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
        const auto run = oi::run_process(OI_INSTALLER_BINARY, {});
        ASSERT_TRUE(run) << c.name;
        EXPECT_EQ(run->exit_code, 1) << c.name;
        EXPECT_THAT(run->standard_error,
                    HasSubstr("Quillet Harborline Video Downloader Installer " + std::string(c.cause)))
            << c.name;
    }
}

}  // namespace
