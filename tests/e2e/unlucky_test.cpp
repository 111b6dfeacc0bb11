// A failed or interrupted install leaves the product exactly as it was. Each case installs
// version 1 with the real binary in a sandboxed HOME, then meets an unlucky condition while
// installing version 2, and compares the install directory, the state file and the whole
// Applications folder byte for byte with what version 1 left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process.h"
#include "install/extract.h"
#include "sandbox.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace {

using namespace sandbox;

// Every case gets its own Sandbox and runs in a fixed order: version 1 installs and must succeed,
// a snapshot is taken, setup brings about the condition, and version 2 must then exit with 1 and
// leave the snapshot unchanged. A condition the machine cannot produce is reported as skipped and
// does not fail the test.
TEST(Unlucky, EveryFailedInstallLeavesTheEarlierOneIntact) {
    struct Case {
        // More than a label: the loop below mounts the small HOME for names that start with "disk
        // full" and adds checks for them, and it compares one name in full to check the log for
        // the administrator. Renaming a case can silently drop those steps.
        std::string name;
        // Prepares the condition and returns the feed to install from.
        std::function<std::string(Sandbox&)> setup;
        // Searched for only in the last line of the run's output, so an earlier log line with the
        // same words does not satisfy it.
        std::string message;  // a part of the failure message the page shows
        bool unprivileged = false;
        bool skip_unless_root = false;
    };
    const std::string bundle_name = std::string(kName) + ".app";
    const std::vector<Case> cases = {
        {"disk full while a component unpacks",
         [](Sandbox& s) { return s.publish({.version = "2", .core_padding = 200ull << 20}); }, "exec 7z error", false,
         true},
        {"disk full while the bundle unpacks",
         [&](Sandbox& s) {
             return s.publish({.version = "2", .bundle_setup = [&](const fs::path& dir, const std::string& v) {
                                   fs::create_directories(dir / bundle_name / "Contents");
                                   write_file(dir / bundle_name / "Contents" / "version", v);
                                   // resize_file works only on a file that exists, hence the empty
                                   // one made first. Growing it to 200 << 20 = 209,715,200 bytes
                                   // fills it with zeros, which compress well, so the 64 MiB HOME
                                   // overflows while unpacking, as the expected 7z message
                                   // requires.
                                   std::ofstream(dir / bundle_name / "Contents" / "big").close();
                                   fs::resize_file(dir / bundle_name / "Contents" / "big", 200ull << 20);
                               }});
         },
         "exec 7z error", false, true},
        {"an immutable old bundle",
         [](Sandbox& s) {
             write_file(s.work / "pkexec-answer", "yes");
             const std::string url = s.publish({.version = "2"});
             // The immutable flag stops even root from renaming or removing the folder. The old
             // bundle therefore cannot be moved aside although the administrator's answer is
             // "yes", and the run must fail with the system's own error.
             auto locked = oi::run_process("chattr", {"+i", s.bundle().string()});
             // An empty feed address tells the loop to skip the case, for example where chattr is
             // not installed or the file system does not support the flag.
             if (!locked || locked->exit_code != 0) return std::string();
             return url;
         },
         "Operation not permitted", false, true},
        {"a read-only Applications folder",
         [](Sandbox& s) {
             const std::string url = s.publish({.version = "2"});
             s.give_home_to_nobody();
             // Mode 0555: the folder can still be listed and entered, but no entry can be created,
             // renamed or removed in it. Root is not bound by these bits, which is why this case
             // asks for an unprivileged run.
             fs::permissions(s.apps(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return url;
         },
         "Request dismissed", true},
        {"a bundle archive whose top folder has another name",
         [](Sandbox& s) {
             return s.publish({.version = "2", .bundle_setup = [](const fs::path& dir, const std::string& v) {
                                   // The archive itself is sound and unpacks without an error, so
                                   // the failure has to come from the check on the name of the top
                                   // folder.
                                   fs::create_directories(dir / "Wrong.app" / "Contents");
                                   write_file(dir / "Wrong.app" / "Contents" / "version", v);
                               }});
         },
         "has no folder \"" + bundle_name + "\" at its top level"},
        {"a bundle archive holding a file of the bundle's name",
         [&](Sandbox& s) {
             return s.publish({.version = "2", .bundle_setup = [&](const fs::path& dir, const std::string& v) {
                                   // The expected name is there, but as a regular file. A check
                                   // that only asked whether the path exists would accept it, so
                                   // this case pins down that it must be a folder.
                                   write_file(dir / bundle_name, v);
                               }});
         },
         "has no folder \"" + bundle_name + "\" at its top level"},
        {"a feed that lists a component with the role installer",
         [](Sandbox& s) {
             // The text is pasted into the feed as one more list entry. The expected message names
             // the role, so the run has to fail on that and not on fetching the entry.
             return s.publish({.version = "2",
                               .extra_components = "  - {role: installer, version: '2', url: core.7z, md5: '', "
                                                   "size: 1}\n"});
         },
         "invalid role \"installer\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        // The mount happens inside this condition, and it has to come before version 1 is
        // installed: the earlier install and its snapshot must lie on the same small file system
        // that version 2 later fills.
        if (c.name.starts_with("disk full") && !s.mount_small_home("64m")) {
            std::cout << "[ SKIPPED  ] " << c.name << ": cannot mount a small tmpfs as HOME here (needs root)\n";
            continue;
        }
        if (c.skip_unless_root && !is_root()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root\n";
            continue;
        }
        ASSERT_EQ(s.install(s.publish({.version = "1"})).exit_code, 0);
        // Taken before setup runs, so a setup must not itself change anything the snapshot covers.
        // Otherwise the comparison at the end would blame the installer for the test's own change.
        const Snapshot before = s.snapshot();
        ASSERT_EQ(read_file(s.bundle() / "Contents" / "version"), "1");
        const std::string url = c.setup(s);
        if (url.empty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": the file system here cannot mark a folder immutable\n";
            continue;
        }
        const Sandbox::Outcome outcome = s.install(url, c.unprivileged);
        EXPECT_EQ(outcome.exit_code, 1) << outcome.log;
        EXPECT_THAT(outcome.last_line, HasSubstr(c.message)) << outcome.log;
        EXPECT_EQ(s.snapshot(), before);
        EXPECT_FALSE(s.transaction_left());
        if (c.name == "a read-only Applications folder") {
            // The user may not write there, so the bundle waited in the user's own folder for
            // the administrator, who refused.
            EXPECT_THAT(outcome.log, HasSubstr("needs the administrator"));
        }
        // The small HOME holds 64 MiB in total. A staging folder left behind after filling it
        // would leave almost nothing free, so more than 32 MiB available shows that the space was
        // given back.
        if (c.name.starts_with("disk full")) {
            EXPECT_THAT(outcome.log, HasSubstr("the disk is full"));
            // The staging folder that filled the disk is gone again.
            EXPECT_GT(fs::space(s.home).available, 32ull << 20);
        }
    }
}

// The user's files clash with the archive in two ways: Other.app exists on both sides with
// different contents, which would show a merge, and Documents exists on both sides as a file,
// which would show an overwrite. Version 2 must still install.
TEST(Unlucky, OnlyTheBundleIsTakenFromItsArchive) {
    Sandbox s;
    ASSERT_EQ(s.install(s.publish({.version = "1"})).exit_code, 0);
    fs::create_directories(s.apps() / "Other.app");
    write_file(s.apps() / "Other.app" / "mine", "the user's");
    write_file(s.apps() / "Documents", "the user's too");
    const std::string bundle_name = std::string(kName) + ".app";
    const std::string url = s.publish({.version = "2", .bundle_setup = [&](const fs::path& dir, const std::string& v) {
                                           fs::create_directories(dir / bundle_name / "Contents");
                                           write_file(dir / bundle_name / "Contents" / "version", v);
                                           fs::create_directories(dir / "Other.app");
                                           write_file(dir / "Other.app" / "theirs", "from the archive");
                                           write_file(dir / "Documents", "from the archive");
                                       }});
    ASSERT_EQ(s.install(url).exit_code, 0);
    EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2");
    EXPECT_EQ(read_file(s.apps() / "Other.app" / "mine"), "the user's");
    EXPECT_FALSE(fs::exists(s.apps() / "Other.app" / "theirs"));
    EXPECT_EQ(read_file(s.apps() / "Documents"), "the user's too");
    // Listing the whole folder also catches staging or backup entries left beside the bundle. The
    // order of a directory listing is unspecified, hence the unordered match.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.apps())) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(bundle_name, "Other.app", "Documents"));
}

// The installer runs from a folder of its own whose "7z" is a stand-in that records its process
// id and, for the archive named in OI_BLOCK_ON, never finishes; for others it runs the real tool.
void use_blocking_seven_zip(Sandbox& s, const std::string& block_on) {
    // Call this at most once per sandbox, since copy_file throws when the target exists. From here
    // on s.installer points at the copy, until a test sets it back.
    const fs::path dir = s.work / "installer";
    fs::create_directories(dir);
    fs::copy_file(OI_INSTALLER_BINARY, dir / "online-installer");
    // The process id is written before the choice is made, and exec keeps it, so the record holds
    // for blocked and real runs alike. The file 7z.blocked tells the test that the wait has begun.
    // block_on becomes part of a shell pattern matched against all the arguments, so it should be
    // a plain file name.
    write_file(dir / "7z",
               "#!/bin/sh\necho $$ >> \"$OI_WORK/7z.pids\"\n"
               "case \"$*\" in *" +
                   block_on +
                   "*) : > \"$OI_WORK/7z.blocked\"; while :; do sleep 0.05; "
                   "done;; esac\nexec " +
                   kRealSevenZip.string() + " \"$@\"\n");
    fs::permissions(dir / "7z", fs::perms::all);
    s.installer = (dir / "online-installer").string();
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. A process that
// has exited but has not been reaped still counts as alive, so callers poll this instead of asking
// once.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// SIGKILL cannot be caught, so the killed run has no chance to clean up and all recovery falls to
// later runs. Each case supplies a setup that makes the run stop at a chosen point and a wait that
// reports when it got there. Two more runs follow: one that fails and one that succeeds.
TEST(Unlucky, AKilledInstallerLeavesNothingBehindAndTheNextRunsRecover) {
    struct Case {
        std::string name;
        bool unprivileged = false;
        // Sets the sandbox up so the run stops at the moment to kill it; returns the feed.
        std::function<std::string(Sandbox&)> setup;
        // Returns once the run has reached that moment.
        std::function<bool(Sandbox&)> reached;
    };
    // Set by the download handler while the test polls it, hence atomic. It is shared by all the
    // cases through reference captures, so the loop clears it before each one; a stale true would
    // end the wait too early.
    std::atomic<bool> download_reached{false};
    const std::vector<Case> cases = {
        {"mid-download", false,
         [&](Sandbox& s) {
             const std::string url = s.publish({.version = "2"});
             const std::string core = read_file(s.work / "core-2.7z");
             // The handler outlives this setup call, so it holds the archive bytes by value. Size
             // requests are answered normally, because only a request for the content itself shows
             // that the download has begun. That one raises the flag and then stalls, leaving time
             // for the kill.
             s.feed.route("/2/core.7z", [&, core](const FixtureRequest& request) {
                 if (oi::test::is_size_request(request)) return oi::test::file_response(request, core);
                 download_reached = true;
                 return FixtureResponse{.body = core, .stall = std::chrono::seconds(20)};
             });
             return url;
         },
         [&](Sandbox&) { return oi::test::wait_until([&] { return download_reached.load(); }); }},
        {"mid-extraction of a component", false,
         [](Sandbox& s) {
             use_blocking_seven_zip(s, "core.7z");
             return s.publish({.version = "2"});
         },
         [](Sandbox& s) { return oi::test::wait_until([&] { return fs::exists(s.work / "7z.blocked"); }); }},
        {"mid-extraction of the bundle", false,
         [](Sandbox& s) {
             use_blocking_seven_zip(s, "app.zip");
             return s.publish({.version = "2"});
         },
         [](Sandbox& s) { return oi::test::wait_until([&] { return fs::exists(s.work / "7z.blocked"); }); }},
        {"between moving the old bundle aside and the new one in", true,
         [](Sandbox& s) {
             // The old bundle belongs to another user in a sticky Applications folder, so it goes
             // aside through the administrator, played here by the test.
             write_file(s.work / "pkexec-answer", "handoff");
             const std::string url = s.publish({.version = "2"});
             // HOME is handed over first, and then the bundle and the Applications folder are
             // given to root, so that these two end up with an owner other than the user who runs
             // the installer.
             s.give_home_to_nobody();
             run_or_fail("chown", {"-R", "0:0", s.bundle().string()});
             run_or_fail("chown", {"0:0", s.apps().string()});
             // Mode 1777: anyone may create entries, but the sticky bit lets only the owner of an
             // entry, the owner of the folder or root rename or remove it. The unprivileged user
             // is none of these, so the old bundle cannot be moved without help.
             fs::permissions(s.apps(), fs::perms::all | fs::perms::sticky_bit);
             return url;
         },
         [](Sandbox& s) {
             if (!oi::test::wait_until([&] { return fs::exists(s.work / "pkexec.request"); })) return false;
             std::vector<std::string> words;
             // The recorded command has one word per line: the program first, then its arguments.
             // It is read only after pkexec.request has appeared, so it must be complete by then.
             // The test runs it itself, and the bundle's absence afterwards confirms the moment
             // between the two moves.
             std::istringstream lines(read_file(s.work / "pkexec.args"));
             for (std::string line; std::getline(lines, line);) words.push_back(line);
             const std::string program = words.front();
             words.erase(words.begin());
             auto moved = oi::run_process(program, words);
             return moved && moved->exit_code == 0 && !fs::exists(s.bundle());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !is_root()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to give the bundle to another user\n";
            continue;
        }
        download_reached = false;
        Sandbox s;
        ASSERT_EQ(s.install(s.publish({.version = "1"})).exit_code, 0);
        const Snapshot before = s.snapshot();
        const std::string url = c.setup(s);
        const pid_t pid = s.start(url, c.unprivileged);
        // The result is kept and asserted only after the kill, because a failed ASSERT leaves the
        // test at once and would abandon a running installer.
        const bool reached = c.reached(s);
        ::kill(pid, SIGKILL);
        (void)s.finish(pid);
        ASSERT_TRUE(reached) << read_file(s.work / "out.txt") << read_file(s.work / "err.txt");
        // The tool dies with the installer instead of writing on.
        if (fs::exists(s.work / "7z.pids")) {
            std::istringstream pids(read_file(s.work / "7z.pids"));
            for (pid_t child; pids >> child;)
                EXPECT_TRUE(oi::test::wait_until([&] { return !process_alive(child); })) << child;
        }
        // The next run puts the product back even though it fails itself (no feed) ...
        fs::remove(s.work / "pkexec-answer");
        // Both runs below need the real binary, since the copy would still use the blocking 7z.
        // They also run without c.unprivileged, whatever the case asked for the killed run.
        s.installer = OI_INSTALLER_BINARY;
        // With no feed to be had, this run can install nothing, so a restored snapshot proves that
        // recovery does not depend on reaching a server.
        const Sandbox::Outcome failed = s.install(refused_base() + "/latest-mac.yml");
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_EQ(s.snapshot(), before) << failed.log;
        EXPECT_FALSE(s.transaction_left());
        // ... and the one after installs the new version completely.
        const Sandbox::Outcome done = s.install(s.publish({.version = "3"}));
        ASSERT_EQ(done.exit_code, 0) << done.log;
        EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "3");
        EXPECT_EQ(read_file(s.data_root() / kAppId / "core" / "lib.txt"), "core 3");
        EXPECT_FALSE(s.transaction_left());
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(s.apps())) names.push_back(entry.path().filename());
        EXPECT_THAT(names, ::testing::ElementsAre(std::string(kName) + ".app"));
    }
}

// How far the record beside the cached core archive says its download got; 0 without a record.
std::uint64_t recorded_progress(const fs::path& archive) {
    std::error_code ec;
    if (!fs::exists(archive.string() + ".resume.json", ec)) return 0;
    // The last argument turns parse errors into a discarded value instead of an exception. The
    // test polls this file while the installer is running, so an unreadable record counts as no
    // progress yet.
    auto json = nlohmann::json::parse(read_file(archive.string() + ".resume.json"), nullptr, false);
    if (json.is_discarded() || !json.contains("parts")) return 0;
    std::uint64_t done = 0;
    // Each part contributes its third number minus its first. Parts [0, x, 262144] and [1000000,
    // y, 1262144] give 262144 each, 524288 in all; the middle number is not used.
    for (const auto& part : json["parts"]) done += part[2].get<std::uint64_t>() - part[0].get<std::uint64_t>();
    return done;
}

constexpr std::size_t kPiece = 256 * 1024;

TEST(Unlucky, AnInterruptedDownloadIsContinuedByTheNextRunAndNeverTrustedBlindly) {
    struct Case {
        std::string name;
        bool killed;   // the first run is killed mid-download instead of failing on its own
        bool damaged;  // then the cached bytes are overwritten before the next run
    };
    const std::vector<Case> cases = {
        {"the run failed", false, false},
        {"the run was killed", true, false},
        {"the run was killed and its cache damaged", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        // The option -mx0 stores without compressing, so the archive really is larger than 3 MiB
        // and cannot be finished in the pieces the first run gets. The digests are what later
        // exposes the damaged cache.
        const std::string url =
            s.publish({.version = "2", .core_padding = 3 * 1024 * 1024, .core_options = {"-mx0"}, .digests = true});
        const std::string core = read_file(s.work / "core-2.7z");
        const fs::path cached = s.data_root() / "installer-cache" / "1" / "core" / "core.7z";
        // First run: every range breaks (or stalls) after kPiece bytes. Later runs: all served.
        auto first_run = std::make_shared<std::atomic<bool>>(true);
        // The handler shares ownership of the flag, so it stays valid for as long as the server
        // may call it, while the test can still switch the behaviour between runs. The ETag is
        // what a continued request has to quote back in If-Range.
        s.feed.route("/2/core.7z", [first_run, killed = c.killed, core](const FixtureRequest& request) {
            FixtureResponse response = oi::test::file_response(request, core);
            response.headers.emplace_back("ETag", "\"core-2\"");
            // Size requests are always answered in full; only content is cut short. A stall keeps
            // the connection open so that the run can be killed meanwhile, whereas a drop breaks
            // it so that the run fails by itself.
            if (*first_run && !oi::test::is_size_request(request)) {
                if (killed) {
                    response.stall_after = kPiece;
                    response.stall = std::chrono::seconds(20);
                } else {
                    response.drop_after = kPiece;
                }
            }
            return response;
        });
        if (c.killed) {
            const pid_t pid = s.start(url);
            const bool recorded = oi::test::wait_until([&] { return recorded_progress(cached) > 0; });
            ::kill(pid, SIGKILL);
            (void)s.finish(pid);
            ASSERT_TRUE(recorded) << read_file(s.work / "out.txt");
            if (c.damaged) {
                std::string bytes = read_file(cached);
                // The length of the file and the record beside it stay as they were, so nothing
                // but the digest can reveal the damage. The file must hold at least 4096 bytes
                // here.
                std::fill_n(bytes.begin(), 4096, 'x');
                write_file(cached, bytes);
            }
        } else {
            EXPECT_EQ(s.install(url).exit_code, 1);
        }
        // Read again after the run has ended, since the installer may have recorded more between
        // the last poll and the kill. The expected range below depends on the final figure.
        const std::uint64_t left_by_first = recorded_progress(cached);
        ASSERT_GT(left_by_first, 0u);
        *first_run = false;
        // The server keeps the requests of both runs, so this count marks where those of the next
        // run begin.
        const std::size_t before = s.feed.requests_for("/2/core.7z").size();

        const Sandbox::Outcome next = s.install(url);
        ASSERT_EQ(next.exit_code, 0) << next.log;
        EXPECT_EQ(read_file(s.data_root() / kAppId / "core" / "lib.txt"), "core 2");
        EXPECT_EQ(fs::file_size(s.data_root() / kAppId / "core" / "padding.bin"), 3u * 1024 * 1024);
        std::vector<std::string> ranges;
        const auto requests = s.feed.requests_for("/2/core.7z");
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (oi::test::is_size_request(requests[i])) continue;
            ranges.push_back(requests[i].header("Range"));
            // Continued bytes need the server's word that the file is still the same; a fetch
            // from scratch does not.
            EXPECT_EQ(requests[i].header("If-Range"),
                      requests[i].header("Range").starts_with("bytes=0-") ? "" : "\"core-2\"");
        }
        // Both ends of an HTTP range are inclusive, hence size - 1. After nine pieces the range
        // starts at byte 2359296, the first one not yet fetched.
        const std::string missing = "bytes=" + std::to_string(left_by_first) + "-" + std::to_string(core.size() - 1);
        if (!c.damaged) {
            // Only what the first run did not fetch; a failed run fetched 256 KiB in each of its
            // three tries of its three attempts.
            EXPECT_THAT(ranges, ::testing::ElementsAre(missing));
            if (!c.killed) {
                // 9 * 262144 = 2359296 bytes, less than the 3145728 of padding alone, so something
                // is always left to fetch. After a kill the amount depends on timing, so it is
                // checked only for the run that failed.
                EXPECT_EQ(left_by_first, 9 * kPiece);
            }
            EXPECT_THAT(next.log, HasSubstr("core resumes an earlier download: " + std::to_string(left_by_first)));
        } else {
            // The damage goes unnoticed at first, so the run fetches the missing end as usual.
            // Only then does the digest fail, and the same run starts over from byte 0 and still
            // succeeds.
            EXPECT_THAT(ranges, ::testing::ElementsAre(missing, "bytes=0-" + std::to_string(core.size() - 1)));
            EXPECT_THAT(next.log, HasSubstr("core from an earlier download does not match its digest"));
        }
    }
}

TEST(Unlucky, AFailedInstallKeepsItsDownloadsForTheRetry) {
    // The bundle step fails after core was unpacked; once the bundle is mended on the server, the
    // Retry fetches the bundle again but not one byte of core.
    Sandbox s;
    const std::string bundle_name = std::string(kName) + ".app";
    const Sandbox::Release release{.version = "2",
                                   .core_padding = 1024 * 1024,
                                   .bundle_setup =
                                       [](const fs::path& dir, const std::string& v) {
                                           fs::create_directories(dir / "Wrong.app" / "Contents");
                                           write_file(dir / "Wrong.app" / "Contents" / "version", v);
                                       },
                                   .digests = true};
    // The same release object is used again below to serve the mended bundle, so version, core and
    // digests stay the same and the retry can use the same address.
    const std::string url = s.publish(release);
    const Sandbox::Outcome failed = s.install(url);
    ASSERT_EQ(failed.exit_code, 1) << failed.log;
    EXPECT_THAT(failed.last_line, HasSubstr("at its top level"));
    const fs::path cached = s.data_root() / "installer-cache" / "1" / "core" / "core.7z";
    // This log line shows that core had already reached unpacking when the bundle step failed, so
    // the archive checked next was kept on purpose after use and is not an unfinished download.
    EXPECT_THAT(failed.log, HasSubstr("Extracting file: " + cached.string()));
    ASSERT_TRUE(fs::exists(cached));

    const fs::path mended = s.work / "mended";
    fs::create_directories(mended / bundle_name / "Contents");
    write_file(mended / bundle_name / "Contents" / "version", "2");
    // Only the bundle is replaced on the server. Publishing the whole release again could change
    // core, and its cached copy would then no longer be what the feed describes.
    s.serve_bundle(release, s.pack("app-2-mended.zip", mended, {bundle_name}, {"-tzip", "-mx1"}));
    const std::size_t before = s.feed.requests_for("/2/core.7z").size();
    const Sandbox::Outcome retry = s.install(url);
    ASSERT_EQ(retry.exit_code, 0) << retry.log;
    EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2");
    EXPECT_EQ(read_file(s.data_root() / kAppId / "core" / "lib.txt"), "core 2");
    EXPECT_THAT(retry.log, HasSubstr("core is complete from an earlier download"));
    // The size request is all that reached core.
    const auto requests = s.feed.requests_for("/2/core.7z");
    // Without this check the loop below would also pass if the retry had made no request for core
    // at all.
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_TRUE(oi::test::is_size_request(requests[i])) << i;
    // Installed for good: now the cache lets it go.
    EXPECT_FALSE(fs::exists(cached));
}

}  // namespace
