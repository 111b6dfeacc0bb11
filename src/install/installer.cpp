#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <utility>

#include "core/fault.h"
#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "install/extract.h"
#include "install/privileged.h"
#include "install/state_files.h"
#include "os/calls.h"
#include "platform/platform.h"

namespace oi::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = "journal";
// Where a journal that names paths outside the install goes, for whoever looks into it.
constexpr const char* kRefusedJournalName = "refused-install-journal";
constexpr const char* kCommitted = "committed";
// After "committed": the commit could not delete the old bundle and was rolled back instead.
constexpr const char* kUncommitted = "uncommitted";
// A journal names the top-level entries of one install; anything this large was not written by us.
constexpr std::uint64_t kMaxJournalBytes = 16 * 1024 * 1024;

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

// After the commit, the administrator moves `staged` into `final` (where the user may not write),
// setting the old entry aside beside it and deleting it in the same request.
struct PrivilegedSwap {
    fs::path final;
    fs::path staged;
};

struct Journal {
    // One entry per path, the first the journal names: it alone knows what was there before.
    std::vector<JournalEntry> puts;
    std::vector<PrivilegedSwap> swaps;
    bool committed = false;
    // A path no install of this product touches, when the journal names one.
    std::optional<fs::path> foreign;
};

fs::path aside_beside(const fs::path& bundle);

// Whether `path` is one plain name inside `folder`, and, when given, starts with `prefix`.
bool is_entry_of(const fs::path& path, const fs::path& folder, std::string_view prefix = {}) {
    const std::string name = path.filename().string();
    return path.parent_path() == folder && !name.empty() && name != "." && name != ".." && name.starts_with(prefix);
}

// The journal lives in the user's own folder, so anyone who may write there can write one. What it
// names is replayed with the user's rights and, for the bundle, the administrator's: only the
// paths this product's install changes, and their set-aside copies, may appear in it.
bool journal_may_name(const JournalEntry& put, const InstallPaths& paths, const fs::path& folder) {
    const bool is_bundle = put.final == paths.bundle;
    const bool final_ok = is_bundle || put.final == paths.state_file ||
                          put.final == paths.data_root / kInstalledReleaseFileName ||
                          is_entry_of(put.final, paths.install_dir);
    if (!final_ok) return false;
    if (!put.aside) return true;
    return is_bundle ? *put.aside == aside_beside(paths.bundle) : is_entry_of(*put.aside, folder, "aside-");
}

bool journal_may_name(const PrivilegedSwap& swap, const InstallPaths& paths, const fs::path& folder) {
    return swap.final == paths.bundle && swap.staged.filename() == paths.bundle.filename() &&
           is_entry_of(swap.staged.parent_path(), folder, "bundle-");
}

// Only whole lines count: a line is written and synced before the moves it announces, so a line
// torn by a kill names moves that never happened (and a torn path could name another one).
// A journal that is not a regular file with one link was not written by the installer; it is
// removed (with a log line) and counts as none.
std::optional<Journal> read_journal(const fs::path& file, const InstallPaths& paths) {
    const fs::path folder = file.parent_path();
    auto text = read_own_file(file, kMaxJournalBytes);
    if (!text) return std::nullopt;
    Journal journal;
    std::set<fs::path> seen;
    std::string_view rest = *text;
    for (auto newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
        const std::string line(rest.substr(0, newline));
        rest.remove_prefix(newline + 1);
        if (line == kCommitted || line == kUncommitted) {
            journal.committed = line == kCommitted;
            continue;
        }
        std::istringstream fields(line);
        std::string verb, final, aside;
        if (!(fields >> verb >> final >> aside)) continue;
        if (verb == "swap") {
            auto final_path = from_hex(final), staged = from_hex(aside);
            if (!final_path || !staged) continue;
            const PrivilegedSwap swap{*final_path, *staged};
            if (!journal_may_name(swap, paths, folder)) {
                journal.foreign = swap.staged;
                break;
            }
            journal.swaps.push_back(swap);
            continue;
        }
        if (verb != "put") continue;
        auto final_path = from_hex(final);
        auto aside_path = aside == "-" ? std::optional<std::string>() : from_hex(aside);
        if (!final_path || (aside != "-" && !aside_path)) continue;
        const JournalEntry put{*final_path, aside_path ? std::optional<fs::path>(*aside_path) : std::nullopt};
        if (!journal_may_name(put, paths, folder)) {
            journal.foreign = put.aside && journal_may_name(JournalEntry{put.final, std::nullopt}, paths, folder)
                                  ? *put.aside
                                  : put.final;
            break;
        }
        if (!seen.insert(*final_path).second) continue;
        journal.puts.push_back(put);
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

// The three moves of a standard user's bundle in one administrator request, so the user is asked
// once: the old bundle aside, the staged one into its place, the old one deleted. Written to be run
// again after a cut anywhere inside it: once the staged bundle is gone it only deletes the old one.
constexpr const char* kSwapScript =
    "if [ -e \"$3\" ] || [ -L \"$3\" ]; then "
    "if [ -e \"$1\" ] || [ -L \"$1\" ]; then rm -rf \"$2\" && mv -f \"$1\" \"$2\" || exit 1; fi; "
    "mv -f \"$3\" \"$1\" || exit 1; fi; rm -rf \"$2\"";

Status swap_as_admin(const fs::path& final, const fs::path& aside, const fs::path& staged) {
    log::app().info("moving {} into place needs the administrator", debug_quoted(final.string()));
    auto done = execute_command_with_gui_sudo(
        "/bin/sh", {"-c", kSwapScript, "sh", final.string(), aside.string(), staged.string()});
    // What counts is where things are: a request that reports a failure after its last move
    // still swapped the bundle, and one that reports success but left the staged copy did not.
    if (exists_at(final) && !exists_at(staged) && !exists_at(aside)) return {};
    if (!done) return fail(done.error());
    return fail(ErrorKind::privileged, "could not move " + debug_quoted(final.string()) + " into place");
}

// Puts the old bundle back from beside it in one administrator request: whatever this run put in
// its place goes first.
constexpr const char* kRestoreScript = "rm -rf \"$1\" && mv -f \"$2\" \"$1\"";

Status restore_as_admin(const fs::path& final, const fs::path& aside) {
    auto done = execute_command_with_gui_sudo("/bin/sh", {"-c", kRestoreScript, "sh", final.string(), aside.string()});
    if (exists_at(final) && !exists_at(aside)) return {};
    if (!done) return fail(done.error());
    return fail(ErrorKind::privileged, "could not put back " + debug_quoted(final.string()));
}

fs::path staging_beside(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".installing");
}

fs::path aside_beside(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".previous");
}

}  // namespace

// The folders whose entries were renamed or removed since the last sync. Their entries must be
// on disk before the journal moves on: a power cut could otherwise keep a later journal line and
// lose an earlier rename it relies on.
class FolderSync {
public:
    void changed(const fs::path& entry) { folders_.insert(entry.parent_path()); }

    Status sync() {
        for (const auto& folder : folders_)
            if (exists_at(folder)) OI_TRY_STATUS(sync_folder(folder));
        folders_.clear();
        return {};
    }

private:
    std::set<fs::path> folders_;
};

namespace {

// Gets whatever is at `path` (of any type) out of the way, for good. Inside the data root it is
// renamed into the transaction's folder, which goes only once the journal is settled: one rename,
// however many files it holds, so the step that follows it comes at once. The bundle's place is
// another file system, maybe only the administrator's.
Status discard(const fs::path& path, const fs::path& folder, bool is_bundle, FolderSync& synced) {
    if (!exists_at(path)) return {};
    if (!is_bundle && exists_at(folder)) {
        fs::path trash;
        for (unsigned n = 1; trash.empty() || exists_at(trash); ++n)
            trash = folder / ("discarded-" + std::to_string(n));
        if (::rename(path.c_str(), trash.c_str()) == 0) {
            synced.changed(path);
            synced.changed(trash);
            fault::crash_point("discarded");
            return {};
        }
    }
    OI_TRY_STATUS(remove_tree(path, is_bundle));
    synced.changed(path);
    fault::crash_point("discarded");
    return {};
}

// Brings one entry back to what it was before the transaction. Replaying it, after it finished
// or after a cut anywhere inside it, gives the same result: the aside copy is the only trace of
// the old entry and disappears only by going back into its place, so an aside copy that is not
// there means the entry is back already, or was never moved.
Status undo_entry(const JournalEntry& entry, const fs::path& folder, const fs::path& bundle, FolderSync& synced) {
    const bool is_bundle = entry.final == bundle;
    if (entry.aside) {
        if (!exists_at(*entry.aside)) return {};
        if (is_bundle && !platform::can_write_folder(bundle.parent_path())) {
            OI_TRY_STATUS(restore_as_admin(entry.final, *entry.aside));
            synced.changed(entry.final);
            fault::crash_point("undo.restored");
            return {};
        }
        // Whatever this run put there goes first, a folder, a file or a link alike.
        OI_TRY_STATUS(discard(entry.final, folder, is_bundle, synced));
        OI_TRY_STATUS(move_path(*entry.aside, entry.final, is_bundle));
        synced.changed(*entry.aside);
        synced.changed(entry.final);
        fault::crash_point("undo.restored");
    } else {
        OI_TRY_STATUS(discard(entry.final, folder, is_bundle, synced));
    }
    return {};
}

// Undoes every entry, newest first, going on after a failure so that as much as possible is
// back; the first failure is returned.
Status undo(const std::vector<JournalEntry>& puts, const fs::path& folder, const fs::path& bundle, FolderSync& synced) {
    Status outcome;
    for (auto it = puts.rbegin(); it != puts.rend(); ++it) {
        if (auto undone = undo_entry(*it, folder, bundle, synced); !undone) {
            log::app().error("cannot put back {}: {}", debug_quoted(it->final.string()), undone.error().message);
            if (outcome) outcome = undone;
        }
    }
    return outcome;
}

// What a commit leaves to delete: every aside copy, the bundle's as administrator if need be.
Status delete_asides(const std::vector<JournalEntry>& puts, const fs::path& bundle, FolderSync& synced) {
    Status outcome;
    for (const auto& put : puts) {
        if (!put.aside || !exists_at(*put.aside)) continue;
        if (auto removed = remove_tree(*put.aside, put.final == bundle); !removed) {
            log::app().error("cannot remove the old copy {}: {}", debug_quoted(put.aside->string()),
                             removed.error().message);
            if (outcome) outcome = removed;
            continue;
        }
        synced.changed(*put.aside);
        fault::crash_point("old.deleted");
    }
    return outcome;
}

// The journal goes only once everything it describes is settled and on disk; what is left in
// the transaction's folder after that (staging, discarded entries) is rubbish for anyone.
Status retire_journal(const fs::path& folder, FolderSync& synced) {
    OI_TRY_STATUS(synced.sync());
    if (::unlink((folder / kJournalName).c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    fault::crash_point("journal.removed");
    return sync_folder(folder);
}

void remove_rubbish(const fs::path& folder, const fs::path& bundle) {
    std::error_code ec;
    if (fs::remove_all(staging_beside(bundle), ec) > 0) fault::crash_point("staging.removed");
    if (fs::remove_all(folder, ec) > 0) fault::crash_point("folder.removed");
}

// Undoes the install phase of a killed run, or finishes it when it had committed. Fails, keeping
// the journal for the next try, when something could not be put back.
Status settle_interrupted_install(const InstallPaths& paths) {
    const fs::path folder = paths.data_root / kTransactionDirName;
    FolderSync synced;
    if (exists_at(folder) && !is_real_directory(folder)) {
        // Not a folder the installer made: whatever it leads to is left alone.
        log::app().error("{} is not a folder the installer made: removed, what it leads to is left alone",
                         debug_quoted(folder.string()));
        if (::unlink(folder.c_str()) != 0) return fail(Error::from_errno(errno));
    }
    if (exists_at(folder)) {
        auto journal = read_journal(folder / kJournalName, paths);
        if (journal && journal->foreign) {
            log::app().error(
                "the install journal names {}, which no install of this product touches: it is set aside "
                "as {} and not replayed",
                debug_quoted(journal->foreign->string()), kRefusedJournalName);
            if (::rename((folder / kJournalName).c_str(), (paths.data_root / kRefusedJournalName).c_str()) != 0)
                return fail(Error::from_errno(errno));
            journal.reset();
        }
        if (journal) {
            if (journal->committed) {
                log::app().info("finishing the install an earlier run committed");
                // A bundle still waiting for the administrator must get in before anything old
                // goes; if that is refused, the journal stays for the next run.
                for (const auto& swap : journal->swaps) {
                    if (!exists_at(swap.staged)) continue;
                    OI_TRY_STATUS(swap_as_admin(swap.final, aside_beside(swap.final), swap.staged));
                    fault::crash_point("bundle.swapped");
                }
                // The new install is complete; an old copy that cannot go now is only rubbish, and
                // an old bundle left beside the new one is tried again by the rule below.
                (void)delete_asides(journal->puts, paths.bundle, synced);
            } else {
                log::app().info("undoing the install an earlier run left unfinished");
                OI_TRY_STATUS(undo(journal->puts, folder, paths.bundle, synced));
            }
            OI_TRY_STATUS(retire_journal(folder, synced));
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
        fault::crash_point("bundle.aside.settled");
    }
    remove_rubbish(folder, paths.bundle);
    return {};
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
    if (auto settled = settle_interrupted_install(paths); !settled)
        log::app().error("an interrupted install could not be settled, the next run tries again: {}",
                         settled.error().message);
}

Result<InstallTransaction> InstallTransaction::begin(InstallPaths paths) {
    if (auto settled = settle_interrupted_install(paths); !settled)
        return fail(settled.error().kind,
                    "an interrupted earlier install could not be put back: " + settled.error().message);
    const fs::path folder = paths.data_root / kTransactionDirName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_error_code(ec));
    OI_TRY_STATUS(sync_folder(paths.data_root));
    OI_TRY(fd, open_own_file(folder / kJournalName, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644));
    // The journal must be found after a power cut before any move it will announce.
    if (auto synced = sync_folder(folder); !synced) {
        ::close(*fd);
        return fail(synced.error());
    }
    fault::crash_point("transaction.begun");
    return InstallTransaction(std::move(paths), *fd);
}

InstallTransaction::InstallTransaction(InstallPaths paths, int journal_fd)
    : paths_(std::move(paths)), journal_fd_(journal_fd), open_(true), synced_(std::make_unique<FolderSync>()) {}

InstallTransaction::InstallTransaction(InstallTransaction&& other) noexcept
    : paths_(std::move(other.paths_)),
      journal_fd_(std::exchange(other.journal_fd_, -1)),
      counter_(other.counter_),
      open_(std::exchange(other.open_, false)),
      committed_(other.committed_),
      puts_(std::move(other.puts_)),
      journaled_(std::move(other.journaled_)),
      synced_(std::move(other.synced_)),
      support_archives_(std::move(other.support_archives_)),
      bundle_archive_(std::move(other.bundle_archive_)),
      staged_bundle_(std::move(other.staged_bundle_)) {}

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

Status InstallTransaction::record(const std::string& line, std::string_view step) {
    // Every rename so far must be on disk before a line that a later one depends on.
    OI_TRY_STATUS(synced_->sync());
    OI_TRY_STATUS(write_all(journal_fd_, line));
    // The line must be on disk before the move it announces, or a crash could hide the move.
    if (::fsync(journal_fd_) != 0) return fail(Error::from_errno(errno));
    fault::crash_point(step);
    return {};
}

// Journals `final` with where its present entry will be set aside, unless this transaction has
// journaled it before: the journal keeps only what the path held before the run.
Result<std::optional<fs::path>> InstallTransaction::journal(const fs::path& final) {
    const bool is_bundle = final == paths_.bundle;
    std::optional<fs::path> aside;
    if (exists_at(final)) aside = is_bundle ? bundle_aside() : next_path("aside");
    if (aside && exists_at(*aside)) OI_TRY_STATUS(remove_tree(*aside, is_bundle));
    OI_TRY_STATUS(
        record("put " + to_hex(final.string()) + " " + (aside ? to_hex(aside->string()) : "-") + "\n", "journal.put"));
    journaled_.insert(final);
    puts_.push_back({final, aside});
    return aside;
}

// Moves what is at `final` aside (when anything is) and `source` (when given) into its place,
// journaled first. Whatever this transaction itself put at a path before is simply discarded
// when it is replaced again.
Status InstallTransaction::put(const fs::path& final, const std::optional<fs::path>& source) {
    const bool is_bundle = final == paths_.bundle;
    if (journaled_.contains(final)) {
        OI_TRY_STATUS(discard(final, folder(), is_bundle, *synced_));
    } else {
        OI_TRY(aside, journal(final));
        if (*aside) {
            OI_TRY_STATUS(move_path(final, **aside, is_bundle));
            synced_->changed(final);
            synced_->changed(**aside);
            fault::crash_point("put.aside");
        }
    }
    if (source) {
        OI_TRY_STATUS(rename_path(*source, final));
        synced_->changed(*source);
        synced_->changed(final);
        fault::crash_point("put.in");
    }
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
        fault::crash_point("component.unpacked");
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
    return write_state_file(paths_.state_file, *text);
}

Status InstallTransaction::write_installed_release(const std::string& version) {
    return write_state_file(paths_.data_root / kInstalledReleaseFileName, installed_release_json(version));
}

Status InstallTransaction::write_state_file(const fs::path& file, const std::string& text) {
    if (!journaled_.contains(file)) {
        OI_TRY(aside, journal(file));
        // The old file stays where it is until the new one replaces it in one rename; the link
        // keeps it for the roll back.
        if (*aside) {
            if (::link(file.c_str(), (*aside)->c_str()) != 0) return fail(Error::from_errno(errno));
            synced_->changed(**aside);
            fault::crash_point("put.aside");
        }
    }
    OI_TRY_STATUS(write_file_atomically(file, text));
    synced_->changed(file);
    fault::crash_point("put.in");
    return {};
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
    // A user who may not write to the Applications folder (a standard user on a Mac) unpacks into
    // a folder of their own, and the administrator moves the bundle in at the commit.
    const bool as_admin = !platform::can_write_folder(apps);
    const fs::path staging = as_admin ? next_path("bundle") : bundle_staging();
    std::error_code ec;
    if (!as_admin) fs::create_directories(apps, ec);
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
    fault::crash_point("bundle.unpacked");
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
    if (outcome) {
        if (auto admitted = platform::admit_bundle(fresh); !admitted) {
            log::app().error("the new application bundle is refused: {}", admitted.error().message);
            outcome = fail(ErrorKind::archive, admitted.error().message);
        }
    }
    if (outcome && !platform::quit_running_app(paths_.bundle, kRunningAppGrace))
        log::app().info("{} is still running; it keeps its old files until it quits",
                        paths_.bundle.filename().string());
    if (outcome && as_admin) {
        outcome = stage_for_admin(fresh);
        if (outcome) {
            log::app().info("installer completed");
            bundle_archive_ = *installer->path;
            return {};
        }
    } else if (outcome) {
        outcome = put(paths_.bundle, fresh);
    }
    if (fs::remove_all(staging, ec) > 0) fault::crash_point("staging.removed");
    if (!outcome) {
        log::app().error("Failed to run installer");
        return outcome;
    }
    log::app().info("installer completed");
    // Kept until the commit: a phase that still fails leaves the archive in the cache.
    bundle_archive_ = *installer->path;
    return {};
}

// Journals the bundle's place as any other, and that the administrator is to move `fresh` in after
// the commit: the old bundle then goes aside and away in the one request the user is asked for.
// Until the commit nothing has moved, so a roll back has nothing of the bundle to undo.
Status InstallTransaction::stage_for_admin(const fs::path& fresh) {
    if (journaled_.contains(paths_.bundle)) return fail(ErrorKind::privileged, "the bundle was put in place twice");
    OI_TRY(aside, journal(paths_.bundle));
    OI_TRY_STATUS(
        record("swap " + to_hex(paths_.bundle.string()) + " " + to_hex(fresh.string()) + "\n", "journal.swap"));
    staged_bundle_ = fresh;
    return {};
}

namespace {

Status sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? Status{} : fail(Error::from_errno(errno));
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) return fail(Error::from_errno(synced));
    return {};
}

// Each file and folder under `root` on its own, links not followed: what a system without syncfs
// needs for a tree 7z wrote.
Status sync_tree(const fs::path& root) {
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() == fs::file_type::directory) {
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const auto type = it->symlink_status(ec).type();
            if (type == fs::file_type::regular || type == fs::file_type::directory)
                OI_TRY_STATUS(sync_path(it->path()));
        }
        if (ec) return fail(Error::from_error_code(ec));
    }
    return sync_path(root);
}

}  // namespace

// The old copies go after the commit line, so everything new must be on disk before it: 7z writes
// thousands of files and syncs none, and a power cut after the line could otherwise leave empty
// new files and no old ones. One syncfs per file system where there is one (Linux), each file
// otherwise.
Status InstallTransaction::make_durable() {
    std::vector<fs::path> roots;
    for (const auto& put : puts_)
        if (exists_at(put.final)) roots.push_back(put.final);
    if (staged_bundle_) roots.push_back(*staged_bundle_);
    std::set<dev_t> synced_systems;
    for (const auto& root : roots) {
        struct stat info {};
        if (::lstat(root.c_str(), &info) != 0) continue;
        if (synced_systems.contains(info.st_dev)) continue;
        const int fd = ::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(Error::from_errno(errno));
        const int synced = os::sync_file_system(fd);
        ::close(fd);
        if (synced == 0) {
            synced_systems.insert(info.st_dev);
            continue;
        }
        if (synced != ENOTSUP) return fail(Error::from_errno(synced));
        OI_TRY_STATUS(sync_tree(root));
    }
    fault::crash_point("install.synced");
    return {};
}

Status InstallTransaction::commit() {
    OI_TRY_STATUS(make_durable());
    // From this line on, a run cut anywhere is finished by the next one instead of undone: every
    // new entry is in place (or staged for the administrator, which the next run finishes), and
    // deleting an old copy cannot be undone.
    OI_TRY_STATUS(record(std::string(kCommitted) + "\n", "journal.committed"));
    if (staged_bundle_) {
        if (auto swapped = swap_as_admin(paths_.bundle, bundle_aside(), *staged_bundle_); !swapped) {
            if (auto recorded = record(std::string(kUncommitted) + "\n", "journal.uncommitted"); !recorded)
                log::app().error("cannot record the roll back: {}", recorded.error().message);
            return swapped;
        }
        synced_->changed(paths_.bundle);
        fault::crash_point("bundle.swapped");
    }
    // The old bundle is the one thing whose deletion may need the administrator. It goes first,
    // so a refused dialog still leaves everything to roll back.
    for (const auto& put : puts_) {
        if (put.final != paths_.bundle || !put.aside || !exists_at(*put.aside)) continue;
        if (platform::can_remove_tree(*put.aside)) continue;
        if (auto removed = remove_tree(*put.aside, true); !removed) {
            if (auto recorded = record(std::string(kUncommitted) + "\n", "journal.uncommitted"); !recorded)
                log::app().error("cannot record the roll back: {}", recorded.error().message);
            return removed;
        }
        synced_->changed(*put.aside);
        fault::crash_point("old.deleted");
    }
    committed_ = true;
    std::error_code ec;
    for (const auto& archive : support_archives_)
        if (fs::remove(archive, ec)) log::app().debug("Removed zip file");
    if (bundle_archive_ && fs::remove(*bundle_archive_, ec)) log::app().debug("Removed installer file");
    // An old copy that cannot be deleted is logged and left as rubbish: the install is complete.
    (void)delete_asides(puts_, paths_.bundle, *synced_);
    const Status retired = retire_journal(folder(), *synced_);
    close_journal();
    if (retired) {
        remove_rubbish(folder(), paths_.bundle);
    } else {
        log::app().error("cannot remove the install journal, the next run finishes the clean-up: {}",
                         retired.error().message);
    }
    return {};
}

void InstallTransaction::roll_back() {
    if (!open_ || committed_) return;
    Status settled = undo(puts_, folder(), paths_.bundle, *synced_);
    if (settled) settled = retire_journal(folder(), *synced_);
    close_journal();
    if (!settled) {
        // The journal and every aside copy stay, so the next run can finish putting things back.
        log::app().error("the earlier install could not be put back completely, the next run tries again: {}",
                         settled.error().message);
        return;
    }
    remove_rubbish(folder(), paths_.bundle);
}

void InstallTransaction::close_journal() {
    open_ = false;
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
}

}  // namespace oi::install
