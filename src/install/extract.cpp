#include "install/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "platform/platform.h"

namespace oi::install {

namespace {

constexpr std::array<unsigned char, 4> kSevenZipMagic = {0x37, 0x7A, 0xBC, 0xAF};
constexpr std::array<unsigned char, 4> kZipMagic = {0x50, 0x4B, 0x03, 0x04};

}  // namespace

Result<std::filesystem::path> seven_zip_tool() {
    OI_TRY(dir, platform::executable_dir());
    return *dir / "7z";
}

Result<ProcessResult> run_seven_zip(const std::vector<std::string>& args) {
    OI_TRY(tool, seven_zip_tool());
    return run_process(tool->string(), args);
}

Status check_seven_zip_exit(const ProcessResult& result, spdlog::logger& logger) {
    logger.info("command exit status {}", exit_code_text(result.exit_code));
    if (result.exit_code == 0) return {};
    logger.info("7z output: {}", result.standard_output);
    return fail(ErrorKind::archive, std::string(kExec7zError) + ", error code " + exit_code_text(result.exit_code));
}

Status extract_with_progress(const std::string& archive, const std::string& target) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::array<unsigned char, 4> head{};
    std::size_t got = 0;
    int error = 0;
    while (got < head.size()) {
        ssize_t count = ::read(fd, head.data() + got, head.size() - got);
        if (count < 0 && errno == EINTR) continue;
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
    auto result = run_seven_zip({"x", "-y", archive, "-o" + target});
    if (!result) {
        log::util().info("{}", result.error().message);
        return fail(ErrorKind::archive, kExec7zError);
    }
    // An archive the tool could not unpack is not installed, whatever else happened.
    return check_seven_zip_exit(*result, log::util());
}

}  // namespace oi::install
