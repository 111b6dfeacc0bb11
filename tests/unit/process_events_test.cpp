#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "app/events.h"
#include "core/process.h"
#include "core/product.h"
#include "platform/platform.h"

namespace {

TEST(Process, ExitCodesOutputAndLaunchErrors) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::string out;
        std::string err;
    };
    for (const auto& c :
         {Case{"printf 'a\\nb'", 0, "a\nb\n", ""}, Case{"echo out; echo err >&2; exit 2", 2, "out\n", "err\n"},
          Case{"kill -9 $$", std::nullopt, "", ""}, Case{"true", 0, "", ""}}) {
        auto result = oi::run_process("sh", {"-c", c.script});
        ASSERT_TRUE(result) << c.script;
        EXPECT_EQ(result->exit_code, c.code) << c.script;
        EXPECT_EQ(result->standard_output, c.out) << c.script;
        EXPECT_EQ(result->standard_error, c.err) << c.script;
    }
    auto missing = oi::run_process("/nonexistent/tool", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(oi::exit_code_text(2), "Some(2)");
    EXPECT_EQ(oi::exit_code_text(std::nullopt), "None");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    auto result = oi::run_process(
        "sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standard_output.size(), 300001u);
    EXPECT_EQ(result->standard_error.size(), 300001u);
}

TEST(Events, PayloadJsonKeepsKeyOrderFloatsAndNulls) {
    using oi::app::InstallState;
    struct Case {
        oi::app::InstallStatePayload payload;
        std::string json;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{InstallState::Parsing, std::nullopt, std::nullopt, std::nullopt},
         R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
        {{InstallState::Downloading, std::nullopt, 0.0, 0},
         R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})"},
        {{InstallState::Downloading, std::nullopt, 42.5, 1048576},
         R"({"state":"Downloading","role":null,"progress":42.5,"total_bytes":1048576})"},
        {{InstallState::Downloading, std::nullopt, 100.0, 18446744073709551615ull},
         R"({"state":"Downloading","role":null,"progress":100.0,"total_bytes":18446744073709551615})"},
        {{InstallState::Installing, "node_\"modules\"", nan, 0},
         R"({"state":"Installing","role":"node_\"modules\"","progress":null,"total_bytes":0})"},
        {{InstallState::Installing, "r", std::numeric_limits<double>::infinity(), 1},
         R"({"state":"Installing","role":"r","progress":null,"total_bytes":1})"},
        {{InstallState::Installing, "installer", 100.0 / 3.0, std::nullopt},
         R"({"state":"Installing","role":"installer","progress":33.333333333333336,"total_bytes":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(oi::app::to_json(c.payload), c.json);
    EXPECT_EQ(oi::app::to_json(oi::app::InstallResult{false, std::nullopt}), R"({"error":false,"message":null})");
    EXPECT_EQ(oi::app::to_json(oi::app::InstallResult{true, "Download failed"}),
              R"({"error":true,"message":"Download failed"})");
    EXPECT_EQ(oi::app::to_json(oi::app::InstallResult{true, "bad \xff byte"}),
              "{\"error\":true,\"message\":\"bad \xef\xbf\xbd byte\"}");
}

// The AppleScript string literal that starts at `at` in `script`, read as AppleScript reads it:
// its text with the escapes undone, and the position after its closing quote. None when no
// literal starts there or it never ends.
std::optional<std::pair<std::string, std::size_t>> read_literal(const std::string& script, std::size_t at) {
    if (at >= script.size() || script[at] != '"') return std::nullopt;
    std::string text;
    for (std::size_t i = at + 1; i < script.size(); ++i) {
        if (script[i] == '"') return std::pair{text, i + 1};
        if (script[i] == '\\' && ++i == script.size()) break;
        text += script[i];
    }
    return std::nullopt;
}

// The script text must hand every word to the command unchanged, whatever it holds, and the
// administrator dialog must say who asks and why (not "osascript wants to make changes"). The
// check reads the script as AppleScript would, literal by literal, and runs its shell line.
TEST(AdminScript, EveryArgumentStaysOneWord) {
    const std::string expected_prompt = std::string(oi::product::kInstallerName) +
                                        " needs an administrator to install " + oi::product::kProfileName +
                                        " in the Applications folder.";
    const std::vector<std::string> paths = {
        "/Applications/Quillet Harborline Video Downloader.app",
        "/Applications/It's \"quoted\".app",
        "/Applications/back\\slash\\\".app",
        "/Applications/$(touch /tmp/oi-pwned).app",
        "/Applications/`id`;rm -rf ~ &.app",
        "",
    };
    for (const auto& path : paths) {
        const std::string script = oi::platform::admin_script("printf", {"[%s]", path});
        const std::string head = "do shell script ";
        const std::string with_prompt = " with prompt ";
        ASSERT_TRUE(script.starts_with(head)) << script;
        const auto line = read_literal(script, head.size());
        ASSERT_TRUE(line) << script;
        ASSERT_EQ(script.substr(line->second, with_prompt.size()), with_prompt) << script;
        const auto prompt = read_literal(script, line->second + with_prompt.size());
        ASSERT_TRUE(prompt) << script;
        EXPECT_EQ(prompt->first, expected_prompt) << script;
        EXPECT_EQ(script.substr(prompt->second), " with administrator privileges") << script;
        auto run = oi::run_process("sh", {"-c", line->first});
        ASSERT_TRUE(run);
        EXPECT_EQ(run->standard_output, "[" + path + "]\n") << script;
    }
    EXPECT_EQ(oi::platform::admin_script("rm", {"-rf", "/Applications/A B.app"}),
              R"(do shell script "'rm' '-rf' '/Applications/A B.app'" with prompt )" +
                  oi::platform::applescript_string(expected_prompt) + " with administrator privileges");
    EXPECT_FALSE(std::filesystem::exists("/tmp/oi-pwned"));
}

TEST(AdminScript, LinuxRunsPkexecWithAnArgumentVector) {
    auto command = oi::platform::privileged_command("rm", {"-rf", "/a b/it's.app"});
    EXPECT_EQ(command.command_line.program, "pkexec");
    EXPECT_EQ(command.command_line.args, (std::vector<std::string>{"rm", "-rf", "/a b/it's.app"}));
    EXPECT_EQ(command.display, R"(pkexec 'rm' '-rf' '/a b/it'\''s.app')");
}

}  // namespace
