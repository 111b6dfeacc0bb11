/*
 * Unpacks 7z and ZIP archives by running an external 7z tool. The format check reads the archive's
 * first bytes and closes it before the tool is started, so a file of another kind never reaches
 * the tool. The tool's exit code alone decides success. After a failed unpack, the target's file
 * system is examined for a likely cause, which goes to the log and leaves the returned error
 * unchanged.
 */
#include "install/extract.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/strings.h"
#include "platform/platform.h"

namespace oi::install {

namespace {

constexpr std::array<unsigned char, 4> kSevenZipMagic = {0x37, 0x7A, 0xBC, 0xAF};
constexpr std::array<unsigned char, 4> kZipMagic = {0x50, 0x4B, 0x03, 0x04};
// Below this much free space after a failed unpack, the disk is taken to be what stopped it.
constexpr std::uint64_t kLowSpaceBytes = 4ull * 1024 * 1024;

}  // namespace

Result<std::filesystem::path> seven_zip_tool() {
    OI_TRY(dir, platform::executable_dir());
    return *dir / "7z";
}

Result<ProcessResult> run_seven_zip(const std::vector<std::string>& args) {
    OI_TRY(tool, seven_zip_tool());
    return run_process(tool->string(), args);
}

Status check_seven_zip_exit(const ProcessResult& result, log::Logger& logger) {
    logger.info("command exit status {}", exit_code_text(result.exit_code));
    if (result.exit_code == 0) return {};
    logger.info("7z output: {}", result.standard_output);
    if (result.standard_error != "\n") logger.error("7z errors: {}", result.standard_error);
    return fail(ErrorKind::archive, std::string(kExec7zError) + ", error code " + exit_code_text(result.exit_code));
}

void explain_failed_unpack(const std::filesystem::path& target, log::Logger& logger) {
    // The target may be gone already; its nearest existing folder is on the same file system.
    std::filesystem::path probe = target;
    std::error_code ec;
    // Climbs one parent at a time: if only /a exists, /a/b/c ends at /a. The root is its own
    // parent and a relative path runs out to empty, so the loop ends in either case.
    while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe != probe.parent_path())
        probe = probe.parent_path();
    struct statvfs disk {};
    if (::statvfs(probe.c_str(), &disk) != 0) return;
    // f_bavail counts blocks of f_frsize bytes open to unprivileged users: 1000 blocks of 4096
    // give 4096000, below the limit of 4194304, while 1024 blocks just reach it and do not count
    // as full.
    const auto free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if ((disk.f_flag & ST_RDONLY) != 0)
        logger.error("cannot unpack into {}: the file system is read-only", debug_quoted(target.string()));
    else if (free_bytes < kLowSpaceBytes)
        logger.error("cannot unpack into {}: the disk is full ({} bytes free)", debug_quoted(target.string()),
                     free_bytes);
    else if (::access(probe.c_str(), W_OK) != 0)
        logger.error("cannot unpack into {}: no permission to write there", debug_quoted(target.string()));
}

Status extract_with_progress(const std::string& archive, const std::string& target) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::array<unsigned char, 4> head{};
    std::size_t got = 0;
    int error = 0;
    // A read may return fewer bytes than asked for, so it repeats until four are in; an
    // interrupted call is retried, and end of file leaves got short.
    while (got < head.size()) {
        ssize_t count = ::read(fd, head.data() + got, head.size() - got);
        if (count < 0 && errno == EINTR) continue;
        // Saved at once, since the close below may overwrite errno.
        if (count < 0) error = errno;
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    ::close(fd);
    if (error != 0) return fail(Error::from_errno(error));
    if (got < head.size()) return fail(ErrorKind::archive, "failed to fill whole buffer");
    if (head != kSevenZipMagic && head != kZipMagic) return fail(ErrorKind::archive, "Unknown file format.");
    return extract_7z_with_progress(archive, target);
}

Status extract_7z_with_progress(const std::string& archive, const std::string& target) {
    // The tool takes -o and its folder as one argument, and -y answers its prompts, so it does not
    // wait for input.
    auto result = run_seven_zip({"x", "-y", archive, "-o" + target});
    if (!result) {
        log::util().info("{}", result.error().message);
        return fail(ErrorKind::archive, kExec7zError);
    }
    // An archive the tool could not unpack is not installed, whatever else happened.
    Status checked = check_seven_zip_exit(*result, log::util());
    if (!checked) explain_failed_unpack(target, log::util());
    return checked;
}

}  // namespace oi::install
