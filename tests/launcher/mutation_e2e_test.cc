// End-to-end: install and uninstall through the installed launcher run the
// native tool as a child from a private snapshot, with the lock free while
// the child runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/platform_unix.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::environmentWith;
using testing::runProgram;
using testing::ScopedTempDir;

class MutationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platformMkdirAll(dir_.at("cache/0.8.1"), 0755).has_value());
    ASSERT_TRUE(platformMkdirAll(dir_.at("tmp"), 0755).has_value());
    testing::writeFile(dir_.at("cache/0.8.1/vantrel"), testing::readFile(VANTREL_TEST_STANDIN), 0755);
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries = {"ZELK_CACHE_DIR=" + dir_.at("cache"), "HOME=" + dir_.at("home"),
                                        "TMPDIR=" + dir_.at("tmp"), "HTTPS_PROXY=http://127.0.0.1:9"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return environmentWith(entries);
  }

  testing::RunResult launch(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.environment = environment(extra);
    return runProgram(argv, options);
  }

  // Starts the launcher without waiting; its output goes to the null device.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::startProgram(argv, environment(extra));
  }

  std::vector<std::string> temporaryEntries() {
    auto names = platformReadDirNames(dir_.at("tmp"));
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  }

  // The PID of the mutation run's child of `parent`, waiting up to a minute
  // for it: a child that runs the snapshot's binary, not with
  // "--version" (the candidate checks come first and are children too).
  pid_t mutationChildOf(pid_t parent) {
    const std::string snapshots = dir_.at("tmp") + "/vantrel-mutation-";
    const int64_t deadline = platformMonotonicNs() + 60'000'000'000;
    while (platformMonotonicNs() < deadline) {
      std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
      for (pid_t child = 0; children >> child;) {
        // Under binfmt emulation the command line starts with the interpreter,
        // followed by the program's path and its arguments.
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
        bool fromSnapshot = false, isCheck = false;
        for (std::string arg; std::getline(cmdline, arg, '\0');) {
          fromSnapshot = fromSnapshot || arg.starts_with(snapshots);
          isCheck = isCheck || arg == "--version";
        }
        if (fromSnapshot && !isCheck) return child;
      }
      platformSleepNs(10'000'000);
    }
    return 0;
  }

  ScopedTempDir dir_;
};

TEST_F(MutationEndToEndTest, InstallRunsFromASnapshotAndUninstallUsesTheDefaultDirectory) {
  const std::string target = dir_.at("target");
  const auto installed = launch({"install", "--dir", target});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  const std::string marker = testing::readFile(target + "/vantrel-standin-installed");
  EXPECT_TRUE(marker.starts_with("installed by " + dir_.at("tmp") + "/vantrel-mutation-")) << marker;

  // uninstall without --dir targets HOME/.local/bin.
  const std::string managed = dir_.at("home/.local/bin");
  ASSERT_TRUE(platformMkdirAll(managed, 0755).has_value());
  testing::writeFile(managed + "/vantrel-standin-installed", "x");
  const auto removed = launch({"uninstall"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_NE(removed.out.find("removed " + managed + "/vantrel-standin-installed"), std::string::npos) << removed.out;
  EXPECT_FALSE(testing::pathExists(managed + "/vantrel-standin-installed"));
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(MutationEndToEndTest, TheLockIsFreeWhileTheChildRuns) {
  const pid_t slow = start({"install", "--dir", dir_.at("target")}, {"VANTREL_STANDIN_SLEEP_MS=3000"});
  const pid_t child = mutationChildOf(slow);
  ASSERT_GT(child, 0);
  // The mutation child is running; a second launcher takes the lock, checks
  // the cache and hands over while it does.
  const auto second = launch({"run"});
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  int status = 0;
  EXPECT_EQ(waitpid(slow, &status, WNOHANG), 0) << "the mutation run ended before the second launch";
  ASSERT_EQ(waitpid(slow, &status, 0), slow);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(MutationEndToEndTest, AFailingChildEndsTheLauncherWithStatusOne) {
  const auto failed = launch({"install", "--dir", dir_.at("target")}, {"VANTREL_STANDIN_EXIT=3"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.err, "vantrel: exit status 3\n");
  EXPECT_TRUE(temporaryEntries().empty());

  const pid_t launcher = start({"install", "--dir", dir_.at("target")}, {"VANTREL_STANDIN_SLEEP_MS=20000"});
  const pid_t child = mutationChildOf(launcher);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(MutationEndToEndTest, TheVersionDirectoryIsNeverAMutationTarget) {
  const auto refused = launch({"install", "--dir=" + dir_.at("cache/0.8.1/")});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "vantrel: refusing mutation target that overlaps the shared package cache: " +
                             dir_.at("cache/0.8.1/") + "\n");
  EXPECT_TRUE(temporaryEntries().empty());
}

}  // namespace
}  // namespace vantrel
