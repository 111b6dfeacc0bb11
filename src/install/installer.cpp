#include "install/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "install/extract.h"
#include "install/privileged.h"
#include "install/state_files.h"
#include "platform/platform.h"

namespace oi::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = "journal";
constexpr const char* kCommitted = "committed";

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

std::string bracketed(const std::vector<std::string>& args) {
    std::string text = "[";
    for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? "" : ", ") + debug_quoted(args[i]);
    return text + "]";
}

// Journal lines hold paths as hexadecimal bytes: a path may hold any byte but "/" and NUL.
std::string to_hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

struct JournalEntry {
    fs::path final;
    std::optional<fs::path> aside;
};

struct Journal {
    std::vector<JournalEntry> puts;
    bool committed = false;
};

// A torn last line (the run was killed while writing it) is ignored: its move never started.
Journal read_journal(const fs::path& file) {
    Journal journal;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line == kCommitted) {
            journal.committed = true;
            continue;
        }
        std::istringstream fields(line);
        std::string verb, final, aside;
        if (!(fields >> verb >> final >> aside) || verb != "put") continue;
        auto final_path = from_hex(final);
        auto aside_path = aside == "-" ? std::optional<std::string>() : from_hex(aside);
        if (!final_path || (aside != "-" && !aside_path)) continue;
        journal.puts.push_back({*final_path, aside_path ? std::optional<fs::path>(*aside_path) : std::nullopt});
    }
    return journal;
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

// Removes `path` with everything in it; the administrator does what the user's rights cannot
// when `as_admin_if_needed` is set.
Status remove_tree(const fs::path& path, bool as_admin_if_needed) {
    if (!exists_at(path)) return {};
    if (!as_admin_if_needed || platform::can_remove_tree(path)) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (!ec) return {};
        if (!as_admin_if_needed) return fail(Error::from_error_code(ec));
    }
    OI_TRY(removed, execute_command_with_gui_sudo("rm", {"-rf", path.string()}));
    if (exists_at(path)) return fail(ErrorKind::privileged, "could not remove " + debug_quoted(path.string()));
    return {};
}

// Renames `from` to `to`, as administrator when the user's rights do not suffice and
// `as_admin_if_needed` is set. Succeeds only when the move has really happened.
Status move_path(const fs::path& from, const fs::path& to, bool as_admin_if_needed) {
    Status moved = rename_path(from, to);
    if (moved || !as_admin_if_needed) return moved;
    log::app().info("moving {} needs the administrator: {}", debug_quoted(from.string()), moved.error().message);
    OI_TRY(done, execute_command_with_gui_sudo("mv", {"-f", from.string(), to.string()}));
    if (exists_at(from) || !exists_at(to))
        return fail(ErrorKind::privileged, "could not move " + debug_quoted(from.string()) + " aside");
    return {};
}

// Puts the journal's old entries back, newest first, and removes what replaced them. Each step
// looks at the disk first, so undoing a journal twice, or one whose last move never happened,
// is safe: an aside copy that does not exist means its entry was never moved.
void undo(const std::vector<JournalEntry>& puts, const fs::path& bundle) {
    for (auto it = puts.rbegin(); it != puts.rend(); ++it) {
        const bool is_bundle = it->final == bundle;
        if (it->aside) {
            if (!exists_at(*it->aside)) continue;
            if (is_real_directory(it->final)) {
                if (auto removed = remove_tree(it->final, is_bundle); !removed)
                    log::app().error("cannot remove {}: {}", debug_quoted(it->final.string()), removed.error().message);
            }
            if (auto moved = move_path(*it->aside, it->final, is_bundle); !moved)
                log::app().error("cannot put back {}: {}", debug_quoted(it->final.string()), moved.error().message);
        } else if (exists_at(it->final)) {
            if (auto removed = remove_tree(it->final, is_bundle); !removed)
                log::app().error("cannot remove {}: {}", debug_quoted(it->final.string()), removed.error().message);
        }
    }
}

fs::path staging_beside(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".installing");
}

fs::path aside_beside(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".previous");
}

// What a commit leaves to delete: every aside copy, the bundle's as administrator if need be.
void delete_asides(const std::vector<JournalEntry>& puts, const fs::path& bundle) {
    for (const auto& put : puts) {
        if (!put.aside || !exists_at(*put.aside)) continue;
        if (auto removed = remove_tree(*put.aside, put.final == bundle); !removed)
            log::app().error("cannot remove the old copy {}: {}", debug_quoted(put.aside->string()),
                             removed.error().message);
    }
}

}  // namespace

Result<fs::path> bundle_path(const std::string& name) {
    auto apps = platform::applications_dir();
    if (!apps) return fail("Could not find the Applications folder");
    return *apps / (name + ".app");
}

bool interrupted_install_left(const InstallPaths& paths) {
    return exists_at(paths.data_root / kTransactionDirName) || exists_at(aside_beside(paths.bundle));
}

void recover_interrupted_install(const InstallPaths& paths) {
    const fs::path folder = paths.data_root / kTransactionDirName;
    const fs::path journal_file = folder / kJournalName;
    if (exists_at(journal_file)) {
        const Journal journal = read_journal(journal_file);
        if (journal.committed) {
            log::app().info("finishing the install an earlier run committed");
            delete_asides(journal.puts, paths.bundle);
        } else {
            log::app().info("undoing the install an earlier run left unfinished");
            undo(journal.puts, paths.bundle);
        }
    }
    // A set-aside bundle without a bundle in its place is the user's application: it goes back.
    const fs::path bundle_aside = aside_beside(paths.bundle);
    if (exists_at(bundle_aside)) {
        if (!exists_at(paths.bundle)) {
            if (auto moved = move_path(bundle_aside, paths.bundle, true); !moved)
                log::app().error("cannot put back {}: {}", debug_quoted(paths.bundle.string()), moved.error().message);
        } else if (auto removed = remove_tree(bundle_aside, true); !removed) {
            log::app().error("cannot remove {}: {}", debug_quoted(bundle_aside.string()), removed.error().message);
        }
    }
    std::error_code ec;
    fs::remove_all(staging_beside(paths.bundle), ec);
    fs::remove_all(folder, ec);
}

Result<InstallTransaction> InstallTransaction::begin(InstallPaths paths) {
    recover_interrupted_install(paths);
    const fs::path folder = paths.data_root / kTransactionDirName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_error_code(ec));
    const int fd = ::open((folder / kJournalName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    return InstallTransaction(std::move(paths), fd);
}

InstallTransaction::InstallTransaction(InstallPaths paths, int journal_fd)
    : paths_(std::move(paths)), journal_fd_(journal_fd), open_(true) {}

InstallTransaction::InstallTransaction(InstallTransaction&& other) noexcept
    : paths_(std::move(other.paths_)),
      journal_fd_(std::exchange(other.journal_fd_, -1)),
      counter_(other.counter_),
      open_(std::exchange(other.open_, false)),
      committed_(other.committed_),
      puts_(std::move(other.puts_)),
      support_archives_(std::move(other.support_archives_)),
      bundle_archive_(std::move(other.bundle_archive_)) {}

InstallTransaction::~InstallTransaction() {
    if (open_ && !committed_) roll_back();
    if (journal_fd_ >= 0) ::close(journal_fd_);
}

fs::path InstallTransaction::folder() const { return paths_.data_root / kTransactionDirName; }

fs::path InstallTransaction::next_path(const char* kind) {
    return folder() / (std::string(kind) + "-" + std::to_string(++counter_));
}

fs::path InstallTransaction::bundle_staging() const { return staging_beside(paths_.bundle); }

fs::path InstallTransaction::bundle_aside() const { return aside_beside(paths_.bundle); }

Status InstallTransaction::record(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(journal_fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail(Error::from_errno(errno));
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The line must be on disk before the move it announces, or a crash could hide the move.
    if (::fsync(journal_fd_) != 0) return fail(Error::from_errno(errno));
    return {};
}

// Moves what is at `final` aside (when anything is) and `source` (when given) into its place,
// journaled first.
Status InstallTransaction::put(const fs::path& final, const std::optional<fs::path>& source) {
    const bool is_bundle = final == paths_.bundle;
    std::optional<fs::path> aside;
    if (exists_at(final)) aside = is_bundle ? bundle_aside() : next_path("aside");
    if (aside && exists_at(*aside)) {
        if (auto cleared = remove_tree(*aside, is_bundle); !cleared) return cleared;
    }
    OI_TRY(recorded, record("put " + to_hex(final.string()) + " " + (aside ? to_hex(aside->string()) : "-") + "\n"));
    puts_.push_back({final, aside});
    if (aside) {
        if (auto moved = move_path(final, *aside, is_bundle); !moved) return moved;
    }
    if (source) return rename_path(*source, final);
    return {};
}

Status InstallTransaction::install_components(const std::vector<LocalComponent>& components,
                                              const InstallProgress& progress) {
    if (components.empty()) return {};
    const std::string target = paths_.install_dir.string();
    if (!is_valid_utf8(target)) return fail("the install directory " + debug_quoted(target) + " is not valid UTF-8");
    std::uint64_t total = 0;
    for (const auto& component : components) total += component.size;
    std::uint64_t done = 0;
    for (const auto& component : components) {
        if (progress) progress(component.role, static_cast<double>(done) / static_cast<double>(total) * 90.0, total);
        // The role's old folder goes even when the new archive does not bring it again.
        const fs::path old_dir = paths_.install_dir / component.role;
        if (exists_at(old_dir)) {
            log::app().debug("removing old component dir: {}", component.role);
            OI_TRY(set_aside, put(old_dir, std::nullopt));
        }
        const std::string archive = component.path.value_or("");
        log::app().info("Extracting file: {} to {}", archive, debug_quoted(target));
        const fs::path staging = next_path("staging");
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) return fail(Error::from_error_code(ec));
        if (auto extracted = extract_with_progress(archive, staging.string()); !extracted) {
            log::app().info("Failed to extract file: {}", archive);
            return extracted;
        }
        done += component.size;
        log::app().debug("Extracted file");
        // Kept until the commit, as the bundle's: after a later failure the Retry finds it in the
        // cache instead of fetching it again.
        if (!archive.empty()) support_archives_.push_back(archive);
        if (component.role == "node_modules" && exists_at(staging / "node_modules.asar_tmp")) {
            log::app().debug("rename node_modules.asar_tmp to node_modules.asar");
            OI_TRY(renamed, rename_path(staging / "node_modules.asar_tmp", staging / "node_modules.asar"));
        }
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(staging, ec)) entries.push_back(entry.path());
        if (ec) return fail(Error::from_error_code(ec));
        for (const auto& entry : entries) {
            if (auto swapped = put(paths_.install_dir / entry.filename(), entry); !swapped) return swapped;
        }
        fs::remove(staging, ec);
    }
    return {};
}

Status InstallTransaction::write_components_json(const std::vector<LocalComponent>& components) {
    OI_TRY(text, components_json(paths_.install_dir, components));
    std::optional<fs::path> aside;
    if (exists_at(paths_.state_file)) aside = next_path("aside");
    OI_TRY(recorded,
           record("put " + to_hex(paths_.state_file.string()) + " " + (aside ? to_hex(aside->string()) : "-") + "\n"));
    puts_.push_back({paths_.state_file, aside});
    // The old file stays where it is until the new one replaces it in one rename; the link keeps
    // it for the roll back.
    if (aside && ::link(paths_.state_file.c_str(), aside->c_str()) != 0) return fail(Error::from_errno(errno));
    return write_file_atomically(paths_.state_file, *text);
}

Status InstallTransaction::install_application(const std::vector<LocalComponent>& components) {
    const LocalComponent* installer = nullptr;
    for (const auto& component : components)
        if (component.role == kInstallerRole) {
            installer = &component;
            break;
        }
    if (installer == nullptr || !installer->path) return fail(ErrorKind::download, kFailedToRunInstaller);
    const fs::path apps = paths_.bundle.parent_path();
    const fs::path staging = bundle_staging();
    std::error_code ec;
    fs::create_directories(apps, ec);
    fs::remove_all(staging, ec);

    const std::vector<std::string> args = {"x", "-y", *installer->path, "-o" + staging.string() + "/"};
    log::app().info("run installer: {}", bracketed(args));
    Status outcome;
    if (auto run = run_seven_zip(args); !run) {
        log::app().info("{}", run.error().message);
        outcome = fail(ErrorKind::archive, kExec7zError);
    } else {
        outcome = check_seven_zip_exit(*run, log::app());
        if (!outcome) explain_failed_unpack(staging, log::app());
    }
    // Only the bundle itself is taken from the archive: nothing else it holds ever reaches the
    // Applications folder, where it could replace the user's own files.
    const fs::path fresh = staging / paths_.bundle.filename();
    if (outcome && !is_real_directory(fresh)) {
        std::string found;
        for (const auto& entry : fs::directory_iterator(staging, ec))
            found += (found.empty() ? "" : ", ") + debug_quoted(entry.path().filename().string());
        log::app().error("the application archive holds [{}] at its top level", found);
        outcome = fail(ErrorKind::archive, "the application archive has no folder \"" +
                                               paths_.bundle.filename().string() + "\" at its top level");
    }
    if (outcome) outcome = put(paths_.bundle, fresh);
    fs::remove_all(staging, ec);
    if (!outcome) {
        log::app().error("Failed to run installer");
        return outcome;
    }
    log::app().info("installer completed");
    // Kept until the commit: a phase that still fails leaves the archive in the cache.
    bundle_archive_ = *installer->path;
    return {};
}

Status InstallTransaction::commit() {
    // The old bundle is the one thing whose deletion may need the administrator. It is settled
    // before the commit, so a refused dialog still leaves everything to roll back.
    for (const auto& put : puts_) {
        if (put.final != paths_.bundle || !put.aside || !exists_at(*put.aside)) continue;
        if (platform::can_remove_tree(*put.aside)) continue;
        if (auto removed = remove_tree(*put.aside, true); !removed) return removed;
    }
    if (auto recorded = record(std::string(kCommitted) + "\n"); !recorded)
        log::app().error("cannot record the commit: {}", recorded.error().message);
    committed_ = true;
    std::error_code ec;
    for (const auto& archive : support_archives_)
        if (fs::remove(archive, ec)) log::app().debug("Removed zip file");
    if (bundle_archive_ && fs::remove(*bundle_archive_, ec)) log::app().debug("Removed installer file");
    std::vector<JournalEntry> entries;
    for (const auto& put : puts_) entries.push_back({put.final, put.aside});
    delete_asides(entries, paths_.bundle);
    finish();
    return {};
}

void InstallTransaction::roll_back() {
    if (!open_ || committed_) return;
    std::vector<JournalEntry> entries;
    for (const auto& put : puts_) entries.push_back({put.final, put.aside});
    undo(entries, paths_.bundle);
    std::error_code ec;
    fs::remove_all(bundle_staging(), ec);
    finish();
}

void InstallTransaction::finish() {
    open_ = false;
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
    std::error_code ec;
    fs::remove_all(folder(), ec);
}

}  // namespace oi::install
