#include "install/installer.h"

#include <unistd.h>

#include "core/log.h"
#include "core/strings.h"
#include "install/extract.h"
#include "install/privileged.h"
#include "platform/platform.h"

namespace oi::install {

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string bracketed(const std::vector<std::string>& args) {
    std::string text = "[";
    for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? "" : ", ") + debug_quoted(args[i]);
    return text + "]";
}

// Puts `fresh` at `destination`, replacing what is there. The old entry is first renamed aside,
// which needs only the right to write the folder; it is deleted once the new one is in place,
// as administrator when the user's own rights do not reach into it. If that is refused, the old
// entry is put back, so a cancelled dialog leaves the user with the application they had.
Status replace_entry(const fs::path& fresh, const fs::path& destination) {
    std::error_code ec;
    if (!exists_at(destination)) {
        fs::rename(fresh, destination, ec);
        return ec ? fail(Error::from_error_code(ec)) : Status{};
    }
    const fs::path aside =
        destination.parent_path() / ("." + destination.filename().string() + ".old-" + std::to_string(::getpid()));
    fs::rename(destination, aside, ec);
    if (ec) {
        // Not even renamable with the user's rights: the administrator removes it.
        OI_TRY(removed, execute_command_with_gui_sudo("rm", {"-rf", destination.string()}));
        fs::rename(fresh, destination, ec);
        return ec ? fail(Error::from_error_code(ec)) : Status{};
    }
    fs::rename(fresh, destination, ec);
    if (ec) {
        std::error_code restore;
        fs::rename(aside, destination, restore);
        return fail(Error::from_error_code(ec));
    }
    fs::remove_all(aside, ec);
    if (!ec) return {};
    auto removed = execute_command_with_gui_sudo("rm", {"-rf", aside.string()});
    if (removed) return {};
    std::error_code restore;
    fs::remove_all(destination, restore);
    fs::rename(aside, destination, restore);
    return fail(removed.error());
}

Status move_into_place(const fs::path& staging, const fs::path& target_dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(staging, ec)) entries.push_back(entry.path());
    if (ec) return fail(Error::from_error_code(ec));
    for (const auto& entry : entries)
        if (auto moved = replace_entry(entry, target_dir / entry.filename()); !moved) return moved;
    return {};
}

}  // namespace

Result<fs::path> bundle_path(const std::string& name) {
    auto apps = platform::applications_dir();
    if (!apps) return fail("Could not find the Applications folder");
    return *apps / (name + ".app");
}

Status install_components(const std::vector<LocalComponent>& components, const fs::path& install_dir,
                          const InstallProgress& progress) {
    if (components.empty()) return {};
    const std::string target = install_dir.string();
    if (!is_valid_utf8(target)) return fail("the install directory " + debug_quoted(target) + " is not valid UTF-8");
    std::uint64_t total = 0;
    for (const auto& component : components) total += component.size;
    std::uint64_t done = 0;
    for (const auto& component : components) {
        if (progress) progress(component.role, static_cast<double>(done) / static_cast<double>(total) * 90.0, total);
        const fs::path old_dir = install_dir / component.role;
        if (exists_at(old_dir)) {
            log::app().debug("removing old component dir: {}", component.role);
            std::error_code ec;
            fs::remove_all(old_dir, ec);
            if (ec) return fail(Error::from_error_code(ec));
        }
        const std::string archive = component.path.value_or("");
        log::app().info("Extracting file: {} to {}", archive, debug_quoted(target));
        if (auto extracted = extract_with_progress(archive, target); !extracted) {
            log::app().info("Failed to extract file: {}", archive);
            return extracted;
        }
        done += component.size;
        log::app().debug("Extracted file");
        std::error_code ec;
        if (fs::remove(archive, ec)) log::app().debug("Removed zip file");
        if (component.role == "node_modules" && exists_at(install_dir / "node_modules.asar_tmp")) {
            log::app().debug("rename node_modules.asar_tmp to node_modules.asar");
            fs::rename(install_dir / "node_modules.asar_tmp", install_dir / "node_modules.asar", ec);
            if (ec) return fail(Error::from_error_code(ec));
        }
    }
    return {};
}

Status install_application(const std::vector<LocalComponent>& components, const std::string& name) {
    const LocalComponent* installer = nullptr;
    for (const auto& component : components)
        if (component.role == kInstallerRole) {
            installer = &component;
            break;
        }
    if (installer == nullptr || !installer->path) return fail(ErrorKind::download, kFailedToRunInstaller);
    OI_TRY(bundle, bundle_path(name));
    const fs::path apps = bundle->parent_path();
    std::error_code ec;
    fs::create_directories(apps, ec);

    const fs::path staging = apps / ("." + name + ".app.staging-" + std::to_string(::getpid()));
    fs::remove_all(staging, ec);
    const std::vector<std::string> args = {"x", "-y", *installer->path, "-o" + staging.string() + "/"};
    log::app().info("run installer: {}", bracketed(args));
    Status outcome;
    if (auto run = run_seven_zip(args); !run) {
        log::app().info("{}", run.error().message);
        outcome = fail(ErrorKind::archive, kExec7zError);
    } else {
        outcome = check_seven_zip_exit(*run, log::app());
    }
    if (outcome) outcome = move_into_place(staging, apps);
    fs::remove_all(staging, ec);
    if (!outcome) {
        log::app().error("Failed to run installer");
        return outcome;
    }
    log::app().info("installer completed");
    if (fs::remove(*installer->path, ec)) log::app().debug("Removed installer file");
    return {};
}

}  // namespace oi::install
