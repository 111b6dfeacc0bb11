// Every step of the install phase, of its roll back and of the recovery of a killed run can be
// cut, and the next run still leaves the product exactly as it was, or complete. The installer of
// a development build dies by SIGKILL at the n-th step named in OI_CRASH_AT; these tests walk n
// over every step until the run gets through, and after each cut run the installer twice more:
// once failing (it must put the old product back, or finish the new one if the cut came after
// the commit) and once succeeding (it must install the next release with nothing left behind).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "sandbox.h"

namespace {

using namespace sandbox;
using ::testing::HasSubstr;

// The default build walks every step. Under the sanitizers every run is several times slower, so
// their test presets set OI_RECOVERY_STRIDE and the walks take every n-th step: a fixed sample,
// the same in every run.
unsigned stride() {
    static const unsigned value = [] {
        const char* text = std::getenv("OI_RECOVERY_STRIDE");
        const unsigned long parsed = text != nullptr ? std::strtoul(text, nullptr, 10) : 1;
        return parsed >= 1 && parsed <= 100 ? static_cast<unsigned>(parsed) : 1u;
    }();
    return value;
}

// Each walk is cut into this many shards, separate CTest tests that can run side by side: shard k
// takes the steps 1 + stride * (k + kShards * j).
constexpr unsigned kShards = 2;

// One release, each support component an archive of what its function puts in an empty folder.
struct Release {
    std::string version;
    std::vector<std::pair<std::string, std::function<void(const fs::path&, const std::string&)>>> components;
    bool bundle_fits = true;  // false: the bundle archive's top folder has another name
};

void folder_with_file(const fs::path& dir, const std::string& name, const std::string& text) {
    fs::create_directories(dir / name);
    write_file(dir / name / "file.txt", text);
}

// core is a folder in every release, so reinstalling it sets the old one aside and moves the new
// one in at the same place; media is a folder in version 1, a file in 2 and a folder again in 3.
Release release(const std::string& version, bool bundle_fits = true) {
    Release r{version, {}, bundle_fits};
    r.components.emplace_back(
        "core", [](const fs::path& dir, const std::string& v) { folder_with_file(dir, "core", "core " + v); });
    r.components.emplace_back("media", [](const fs::path& dir, const std::string& v) {
        if (v == "2")
            write_file(dir / "media", "media " + v);
        else
            folder_with_file(dir, "media", "media " + v);
    });
    return r;
}

// Archives hold the times of their files: each is packed once, so every sandbox gets the same
// bytes and the same digests, and the products of two sandboxes compare equal.
fs::path packed(Sandbox& s, const std::string& name, const fs::path& folder, const std::vector<std::string>& entries,
                const std::vector<std::string>& options) {
    static std::map<std::string, std::string> archives;
    if (auto found = archives.find(name); found != archives.end()) {
        write_file(s.work / name, found->second);
        return s.work / name;
    }
    const fs::path archive = s.pack(name, folder, entries, options);
    archives[name] = read_file(archive);
    return archive;
}

std::string publish(Sandbox& s, const Release& r) {
    const std::string prefix = "/" + r.version + (r.bundle_fits ? "" : "-broken");
    oi::test::Feed feed{.version = r.version};
    for (const auto& [role, fill] : r.components) {
        const fs::path source = s.work / ("src-" + prefix.substr(1) + "-" + role);
        fs::create_directories(source);
        fill(source, r.version);
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path().filename());
        const fs::path archive = packed(s, prefix.substr(1) + "-" + role + ".7z", source, entries, {"-mx1"});
        s.feed.serve_file(prefix + "/" + role + ".7z", read_file(archive));
        feed.components.push_back({.role = role,
                                   .version = r.version,
                                   .url = role + ".7z",
                                   .digest = md5(archive),
                                   .size = fs::file_size(archive)});
    }
    const fs::path app_source = s.work / ("src-" + prefix.substr(1) + "-app");
    const std::string top = r.bundle_fits ? std::string(kName) + ".app" : std::string("Wrong.app");
    fs::create_directories(app_source / top / "Contents");
    write_file(app_source / top / "Contents" / "version", r.version);
    const fs::path app = packed(s, prefix.substr(1) + "-app.zip", app_source, {top}, {"-tzip", "-mx1"});
    s.feed.serve_file(prefix + "/app.zip", read_file(app));
    feed.bundle = {.url = "app.zip", .digest = sha512(app), .size = fs::file_size(app)};
    const std::string text = feed.yaml();
    s.feed.route(prefix + "/latest-mac.yml", [text](const FixtureRequest&) { return FixtureResponse{.body = text}; });
    return s.feed.url(prefix + "/latest-mac.yml");
}

// The product as the user sees it, with the sandbox's own path taken out of the state file.
Snapshot product(const Sandbox& s) {
    Snapshot snapshot = s.snapshot();
    for (auto& [name, content] : snapshot)
        for (auto at = content.find(s.root.path().string()); at != std::string::npos;
             at = content.find(s.root.path().string()))
            content.replace(at, s.root.path().string().size(), "ROOT");
    return snapshot;
}

// What a run may leave beside the product: nothing of a transaction, nothing but the bundle in
// the Applications folder.
std::vector<std::string> leftovers(const Sandbox& s) {
    std::vector<std::string> found;
    if (fs::exists(s.data_root() / ".install-transaction")) found.push_back(".install-transaction");
    if (fs::exists(s.apps()))
        for (const auto& entry : fs::directory_iterator(s.apps()))
            if (entry.path().filename() != std::string(kName) + ".app") found.push_back(entry.path().filename());
    return found;
}

std::vector<std::string> trace_of(const Sandbox& s) {
    std::vector<std::string> steps;
    if (!fs::exists(s.work / "trace")) return steps;
    std::istringstream lines(read_file(s.work / "trace"));
    for (std::string line; std::getline(lines, line);) steps.push_back(line);
    return steps;
}

bool contains(const std::vector<std::string>& steps, const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// The products of versions 1, 2 and 3 installed one after the other without any trouble.
struct Expected {
    Snapshot v1, v2, v3;
};

const Expected& expected() {
    static const Expected instance = [] {
        Expected e;
        Sandbox s;
        EXPECT_EQ(s.install(publish(s, release("1"))).exit_code, 0);
        e.v1 = product(s);
        EXPECT_EQ(s.install(publish(s, release("2"))).exit_code, 0);
        e.v2 = product(s);
        EXPECT_EQ(s.install(publish(s, release("3"))).exit_code, 0);
        e.v3 = product(s);
        return e;
    }();
    return instance;
}

struct Cut {
    std::string at;                // OI_CRASH_AT of the install of version 2
    std::string recovery_at = "";  // OI_CRASH_AT of the failing run that recovers, if it is cut too
};

enum class Walk { ended, killed };

// Who installs: a user who may write to the Applications folder, or a standard user whose
// bundle the administrator moves in, who may also refuse the install of version 2.
enum class User { owner, standard, standard_refused };

// Installs version 1, then version 2 (with a broken bundle when `broken`) cut at `cut.at`, then
// a failing run (cut at `cut.recovery_at` when given, and then once more uncut), then version 3.
// Returns whether the cuts killed the runs they were meant for, so a walk knows when it is over.
Walk run_cut(const Cut& cut, bool broken, std::vector<std::string>* install_steps = nullptr, User user = User::owner) {
    SCOPED_TRACE("cut at step " + cut.at + (cut.recovery_at.empty() ? "" : ", recovery cut at " + cut.recovery_at));
    const Expected& e = expected();
    Sandbox s;
    const bool standard = user != User::owner;
    std::optional<Administrator> admin;
    if (standard) {
        s.make_standard_user();
        admin.emplace(s);
    }
    const Sandbox::Outcome first = s.install(publish(s, release("1")), standard);
    EXPECT_EQ(first.exit_code, 0) << first.log;
    EXPECT_EQ(product(s), e.v1);

    s.extra_environment = {"OI_CRASH_AT=" + cut.at, "OI_CRASH_TRACE=" + (s.work / "trace").string()};
    if (user == User::standard_refused) admin->refuse = true;
    const Sandbox::Outcome cut_run = s.install(publish(s, release("2", !broken)), standard);
    if (admin) admin->refuse = false;
    const std::vector<std::string> steps = trace_of(s);
    if (install_steps != nullptr) *install_steps = steps;
    const bool fails = broken || user == User::standard_refused;
    if (!cut_run.killed) {
        // Past the last step: the run ended by itself, as it would have without the cut.
        EXPECT_EQ(cut_run.exit_code, fails ? 1 : 0) << cut_run.log;
        EXPECT_EQ(product(s), fails ? e.v1 : e.v2);
        EXPECT_THAT(leftovers(s), ::testing::IsEmpty());
        return Walk::ended;
    }
    // A cut after the commit line leaves an install the next run finishes; any earlier one, an
    // install it undoes.
    // A refused administrator turns the commit back into a roll back.
    const bool committed = contains(steps, "journal.committed") && !contains(steps, "journal.uncommitted");
    const Snapshot& settled = committed ? e.v2 : e.v1;
    const std::string refused = refused_base() + "/latest-mac.yml";

    if (!cut.recovery_at.empty()) {
        fs::remove(s.work / "trace");
        s.extra_environment = {"OI_CRASH_AT=" + cut.recovery_at, "OI_CRASH_TRACE=" + (s.work / "trace").string()};
        const Sandbox::Outcome recovery = s.install(refused, standard);
        if (!recovery.killed) {
            EXPECT_EQ(recovery.exit_code, 1) << recovery.log;
            EXPECT_EQ(product(s), settled) << recovery.log;
            return Walk::ended;
        }
    }
    s.extra_environment.clear();
    const Sandbox::Outcome failed = s.install(refused, standard);
    EXPECT_EQ(failed.exit_code, 1) << failed.log;
    EXPECT_EQ(product(s), settled) << failed.log;
    EXPECT_THAT(leftovers(s), ::testing::IsEmpty()) << failed.log;

    const Sandbox::Outcome next = s.install(publish(s, release("3")), standard);
    EXPECT_EQ(next.exit_code, 0) << next.log;
    EXPECT_EQ(product(s), e.v3) << next.log;
    EXPECT_THAT(leftovers(s), ::testing::IsEmpty()) << next.log;
    return Walk::killed;
}

// Cuts the install at every step of one shard in turn; returns the steps of the run that got
// through.
std::vector<std::string> walk_install(bool broken, unsigned shard, User user = User::owner) {
    std::vector<std::string> steps;
    unsigned cuts = 0;
    for (unsigned n = 1 + stride() * shard; n < 500; n += stride() * kShards, ++cuts) {
        if (run_cut({std::to_string(n)}, broken, &steps, user) == Walk::ended) break;
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << "[ cut      ] " << cuts << " steps of " << (broken ? "a failing" : "a successful")
              << " install, every " << stride() * kShards << " from " << 1 + stride() * shard << "\n";
    return steps;
}

class RecoveryWalk : public ::testing::TestWithParam<unsigned> {};

TEST_P(RecoveryWalk, ASuccessfulInstallCutAtAnyStep) {
    const std::vector<std::string> steps = walk_install(false, GetParam());
    // The walk went through the commit: what comes after it is finished, not undone.
    EXPECT_TRUE(contains(steps, "journal.committed"));
    EXPECT_TRUE(contains(steps, "old.deleted"));
}

TEST_P(RecoveryWalk, AFailingInstallCutAtAnyStepOfItsRollBack) {
    const std::vector<std::string> steps = walk_install(true, GetParam());
    EXPECT_TRUE(contains(steps, "undo.restored"));
    EXPECT_FALSE(contains(steps, "journal.committed"));
}

// The administrator's request is one step of the transaction like any other: the walk cuts before
// and after it, and in the commit's roll back when the administrator refuses.
TEST_P(RecoveryWalk, AStandardUsersInstallCutAtAnyStep) {
    if (!is_root()) GTEST_SKIP() << "needs root to run the installer as another user";
    const std::vector<std::string> steps = walk_install(false, GetParam(), User::standard);
    EXPECT_TRUE(contains(steps, "journal.swap"));
    EXPECT_TRUE(contains(steps, "bundle.swapped"));
}

TEST_P(RecoveryWalk, AStandardUsersRefusedInstallCutAtAnyStep) {
    if (!is_root()) GTEST_SKIP() << "needs root to run the installer as another user";
    const std::vector<std::string> steps = walk_install(false, GetParam(), User::standard_refused);
    EXPECT_TRUE(contains(steps, "journal.uncommitted"));
}

INSTANTIATE_TEST_SUITE_P(Recovery, RecoveryWalk, ::testing::Range(0u, kShards),
                         [](const ::testing::TestParamInfo<unsigned>& shard) {
                             return "shard" + std::to_string(shard.param);
                         });

// The recovery of a cut install is cut itself at every step, and then runs once more.
struct RecoveryCase {
    std::string name;
    std::string install_cut;  // where the install of version 2 dies
    bool broken;
};

// Named in test output by its name alone.
void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class RecoveryOfACutInstall : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryOfACutInstall, CutAtAnyStep) {
    const RecoveryCase& c = GetParam();
    SCOPED_TRACE(c.name);
    unsigned cuts = 0;
    for (unsigned m = 1; m < 200; m += stride(), ++cuts) {
        if (run_cut({c.install_cut, std::to_string(m)}, c.broken) == Walk::ended) break;
        if (HasFailure()) return;
    }
    std::cout << "[ cut      ] " << c.name << ": " << cuts << " steps of its recovery\n";
    EXPECT_GT(cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Recovery, RecoveryOfACutInstall,
                         ::testing::Values(
                             // Everything is in place and nothing is committed: the most there is to undo.
                             RecoveryCase{"JustBeforeTheCommit", "staging.removed#1", false},
                             // The old core set aside and the new one moved into its place.
                             RecoveryCase{"TheReinstalledCoreMovedIn", "put.in#1", false},
                             RecoveryCase{"TheBundleSetAsideAndNotYetReplaced", "put.aside#4", false},
                             RecoveryCase{"HalfWayThroughItsOwnRollBack", "undo.restored#2", true},
                             RecoveryCase{"AfterTheCommit", "old.deleted#1", false}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& c) { return c.param.name; });

}  // namespace
