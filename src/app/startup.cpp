/*
 * Derives the installer's log file from the built-in profile and starts logging there; when no
 * path can be found, that error is returned and logging stays untouched.
 */
#include "app/startup.h"

#include "core/product.h"
#include "platform/platform.h"

namespace oi::app {

Result<std::filesystem::path> log_file_path() {
    auto path = platform::installer_log_file(product::kProfileAppId, product::kProfileName);
    if (!path) return fail("app_log_dir is None");
    return *path;
}

Result<std::filesystem::path> setup_logging(log::Level threshold) {
    auto path = log_file_path();
    if (!path) return path;
    return log::setup_in(path->parent_path(), path->filename().string(), threshold);
}

}  // namespace oi::app
