// A user who may not write to the Applications folder, as every standard user on a Mac: the
// installer runs as another user than the folder's owner, the privileged runner stands for the
// system's administrator prompt, and the test plays the administrator who answers it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox.h"

namespace {

using namespace sandbox;

std::vector<std::string> apps_entries(const Sandbox& s) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.apps())) names.push_back(entry.path().filename());
    return names;
}

TEST(StandardUser, InstallsAndUpdatesWithOneAdministratorPromptEach) {
    if (!is_root()) GTEST_SKIP() << "needs root to run the installer as another user";
    Sandbox s;
    s.make_standard_user();
    Administrator admin(s);

    const Sandbox::Outcome first = s.install(s.publish({.version = "1"}), true);
    ASSERT_EQ(first.exit_code, 0) << first.log << first.last_line;
    EXPECT_EQ(admin.prompts(), 1);
    EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "1");
    EXPECT_EQ(read_file(s.data_root() / kAppId / "core" / "lib.txt"), "core 1");
    // The folder is still the administrator's, and the bundle was unpacked where the user may
    // write, never beside it.
    struct stat apps {};
    ASSERT_EQ(::stat(s.apps().c_str(), &apps), 0);
    EXPECT_EQ(apps.st_uid, 0u);
    EXPECT_THAT(first.log, ::testing::HasSubstr(".install-transaction/bundle-"));

    // An update replaces the bundle and deletes the old one in the same single request.
    admin.reset();
    const Sandbox::Outcome second = s.install(s.publish({.version = "2"}), true);
    ASSERT_EQ(second.exit_code, 0) << second.log << second.last_line;
    EXPECT_EQ(admin.prompts(), 1);
    EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2");
    EXPECT_EQ(read_file(s.data_root() / kAppId / "core" / "lib.txt"), "core 2");
    EXPECT_THAT(apps_entries(s), ::testing::ElementsAre(std::string(kName) + ".app"));
    EXPECT_FALSE(s.transaction_left());
}

TEST(StandardUser, ARefusedPromptLeavesTheEarlierInstallAsItWas) {
    if (!is_root()) GTEST_SKIP() << "needs root to run the installer as another user";
    Sandbox s;
    s.make_standard_user();
    Administrator admin(s);
    ASSERT_EQ(s.install(s.publish({.version = "1"}), true).exit_code, 0);
    const Snapshot before = s.snapshot();

    admin.refuse = true;
    admin.reset();
    const Sandbox::Outcome refused = s.install(s.publish({.version = "2"}), true);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.last_line, ::testing::HasSubstr("Request dismissed"));
    EXPECT_EQ(admin.prompts(), 1);
    EXPECT_EQ(s.snapshot(), before) << refused.log;
    EXPECT_FALSE(s.transaction_left());

    // Retry, with the administrator's yes this time.
    admin.refuse = false;
    const Sandbox::Outcome retried = s.install(s.publish({.version = "2"}), true);
    ASSERT_EQ(retried.exit_code, 0) << retried.log;
    EXPECT_EQ(read_file(s.bundle() / "Contents" / "version"), "2");
}

}  // namespace
