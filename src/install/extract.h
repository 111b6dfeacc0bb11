#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/process.h"

namespace oi::install {

inline constexpr const char* kExec7zError = "exec 7z error";

// The 7z tool beside the installer's own executable, resolved afresh for every use.
Result<std::filesystem::path> seven_zip_tool();

// Runs the 7z tool with `args`; fails only when it cannot be started.
Result<ProcessResult> run_seven_zip(const std::vector<std::string>& args);

// Logs the exit status to `logger`; "exec 7z error, error code Some(n)" for an exit that is not a
// clean 0 (a tool ended by a signal, "None", has not finished either).
Status check_seven_zip_exit(const ProcessResult& result, log::Logger& logger);

// After a failed unpack into `target`: says in the log when the cause is the disk being full or
// the folder being read-only or not writable, which the tool's exit code alone does not tell.
void explain_failed_unpack(const std::filesystem::path& target, log::Logger& logger);

// Unpacks a 7z or ZIP archive (told apart by its first four bytes, not its name) into `target`.
Status extract_with_progress(const std::string& archive, const std::string& target);

// Runs "7z x -y <archive> -o<target>"; a tool that fails makes the extraction fail.
Status extract_7z_with_progress(const std::string& archive, const std::string& target);

}  // namespace oi::install
