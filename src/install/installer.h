#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/error.h"

namespace oi::install {

class FolderSync;

// One path the install phase changes, with where its old entry was set aside (none when nothing
// was there before).
struct JournalEntry {
    std::filesystem::path final;
    std::optional<std::filesystem::path> aside;
};

inline constexpr const char* kFailedToRunInstaller = "Failed to run installer";
inline constexpr const char* kTransactionDirName = ".install-transaction";
// How long a running copy of the product is given to quit before its bundle is replaced.
inline constexpr std::chrono::milliseconds kRunningAppGrace{10'000};

// Told before each component is unpacked: its role, the percentage of the support components'
// bytes unpacked so far (scaled to 90, the bundle takes the rest) and their total size.
using InstallProgress = std::function<void(const std::string& role, double percent, std::uint64_t total_bytes)>;

// "/Applications/{name}.app" (on Linux under $HOME).
Result<std::filesystem::path> bundle_path(const std::string& name);

// What the install phase changes: the install directory's entries, the state file and the
// application bundle. The transaction's own folder lives in `data_root`.
struct InstallPaths {
    std::filesystem::path data_root;
    std::filesystem::path install_dir;
    std::filesystem::path state_file;
    std::filesystem::path bundle;
};

// The install phase as one transaction: it either completes or leaves the install directory, the
// state file and the bundle as they were. Everything new is unpacked into a staging folder and
// swapped in; what it replaces is renamed aside, and only deleted once the whole phase has
// succeeded (commit). Every swap is written to a journal on disk first, so a run killed at any
// moment is undone (or, after its commit, finished) by the next one. Use it while holding the
// install lock of the data root.
class InstallTransaction {
public:
    // Undoes or finishes what a killed run left, then opens a new transaction.
    static Result<InstallTransaction> begin(InstallPaths paths);

    InstallTransaction(InstallTransaction&& other) noexcept;
    InstallTransaction& operator=(InstallTransaction&&) = delete;
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;
    // Rolls back what was not committed.
    ~InstallTransaction();

    // Unpacks each support component and swaps its top-level entries into the install directory;
    // the old folder of its role goes aside too. Reports on `progress` before each one and stops
    // at the first error.
    Status install_components(const std::vector<LocalComponent>& components, const InstallProgress& progress);

    // Writes the state file, keeping the old one aside.
    Status write_components_json(const std::vector<LocalComponent>& components);

    // Records the release being installed (what the guard against older signed feeds compares
    // with), as part of the transaction: it is in place exactly when the install is.
    Status write_installed_release(const std::string& version);

    // Unpacks the "installer" component's archive into a staging folder beside the bundle, takes
    // exactly the bundle's folder ("{name}.app") from its top level and swaps it in for the old
    // bundle, which is moved aside with the administrator's rights when the user's do not suffice.
    // A user who may not write to the Applications folder unpacks into the transaction's folder
    // instead, and the commit has the administrator move the bundle in, in one request.
    Status install_application(const std::vector<LocalComponent>& components);

    // Deletes what was set aside. The old bundle goes first, as administrator when the user's
    // rights cannot delete it; if that is refused the transaction is not committed and the
    // caller's roll back restores everything. The unpacked archives go only here, so a failed
    // install leaves them in the cache for the next attempt.
    Status commit();

    // Puts back everything set aside and removes what was swapped in and every staging folder.
    void roll_back();

private:
    explicit InstallTransaction(InstallPaths paths, int journal_fd);

    std::filesystem::path folder() const;
    std::filesystem::path next_path(const char* kind);
    std::filesystem::path bundle_staging() const;
    std::filesystem::path bundle_aside() const;
    Status record(const std::string& line, std::string_view step);
    Status stage_for_admin(const std::filesystem::path& fresh);
    Status write_state_file(const std::filesystem::path& file, const std::string& text);
    Status make_durable();
    Result<std::optional<std::filesystem::path>> journal(const std::filesystem::path& final);
    Status put(const std::filesystem::path& final, const std::optional<std::filesystem::path>& source);
    void close_journal();

    InstallPaths paths_;
    int journal_fd_ = -1;
    unsigned counter_ = 0;
    bool open_ = false;
    bool committed_ = false;
    std::vector<JournalEntry> puts_;
    std::set<std::filesystem::path> journaled_;
    std::unique_ptr<FolderSync> synced_;
    std::vector<std::filesystem::path> support_archives_;
    std::optional<std::filesystem::path> bundle_archive_;
    // The unpacked bundle the administrator moves in at the commit.
    std::optional<std::filesystem::path> staged_bundle_;
};

// Whether a run killed during its install phase left anything behind in `paths`: cheap, for
// deciding whether recovery is worth taking the install lock.
bool interrupted_install_left(const InstallPaths& paths);

// Undoes the install phase of a run that was killed before its commit, or finishes one killed
// after it, and removes the staging folders and set-aside copies it left. Call while holding the
// install lock.
void recover_interrupted_install(const InstallPaths& paths);

}  // namespace oi::install
