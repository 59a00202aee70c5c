// End-to-end: the installed launcher on a package cache that sits on a
// read-only file system, as in a container image built with the tool
// already fetched and run with a read-only root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/platform_unix.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

class ReadOnlyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"cache/0.8.1", "tmp", "home", "target"}) {
      ASSERT_TRUE(platformMkdirAll(dir_.at(folder), 0755).has_value());
    }
  }

  std::string versionDir() const { return dir_.at("cache/0.8.1"); }

  // The launcher's exit status and standard error, as one text a forked
  // child can hand back.
  std::string launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    // A proxy on a closed local port: a download attempt fails at once and
    // never leaves this machine.
    options.environment = testing::environmentWith(
        {"ZELK_CACHE_DIR=" + dir_.at("cache"), "HOME=" + dir_.at("home"), "TMPDIR=" + dir_.at("tmp"),
         "VANTREL_STANDIN_REPORT=" + dir_.at("report"), "HTTPS_PROXY=http://127.0.0.1:9"});
    const auto run = testing::runProgram(argv, options);
    return "exit " + std::to_string(run.exitStatus) + "\n" + run.err;
  }

  ScopedTempDir dir_;
  std::string launcher_ = VANTREL_TEST_INSTALLED_LAUNCHER;
};

TEST_F(ReadOnlyCacheTest, AReadySetRunsAndAnythingNeedingAChangeFailsWithOneLine) {
  const std::string notReady =
      "exit 1\nvantrel: read-only package-cache directory has no ready runtime set: " + versionDir() + "\n";
  const std::string standin = testing::readFile(VANTREL_TEST_STANDIN);
  struct Case {
    const char* name;
    std::function<void(const std::string& versionDir)> build;
    std::vector<std::string> args;
    std::string expected;
    bool toolRan;
  } cases[] = {
      {"a warm set is handed over",
       [&](const std::string& d) { testing::writeFile(d + "/vantrel", standin, 0755); },
       {"run", "x"},
       "exit 0\n",
       true},
      {"install runs from a private snapshot",
       [&](const std::string& d) { testing::writeFile(d + "/vantrel", standin, 0755); },
       {"install", "--dir", dir_.at("target")},
       "exit 0\n",
       true},
      {"no binary: nothing is downloaded", [](const std::string&) {}, {"run"}, notReady, false},
      {"a transaction left to reconcile",
       [&](const std::string& d) {
         testing::writeFile(d + "/vantrel", standin, 0755);
         ASSERT_EQ(::mkdir((d + "/.zelk-runtime-backup-" + std::string(32, '1')).c_str(), 0700), 0);
       },
       {"run"},
       notReady,
       false},
      {"a binary that fails the candidate check",
       [](const std::string& d) {
         testing::writeFile(d + "/vantrel", testing::readFile(VANTREL_TEST_STANDIN_EXIT1), 0755);
       },
       {"run"},
       notReady,
       false},
      {"install without a ready set",
       [](const std::string&) {},
       {"install", "--dir", dir_.at("target")},
       notReady,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platformRemoveAll(versionDir());
    (void)platformRemoveAll(dir_.at("report"));
    ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
    c.build(versionDir());
    const std::string before = testing::treeListing(dir_.at("cache"));

    const auto run = testing::runWithReadOnlyDirectory(versionDir(), [&]() { return launch(c.args); });
    if (!run.ran) GTEST_SKIP() << run.reason;
    EXPECT_EQ(run.answer, c.expected);
    EXPECT_EQ(testing::pathExists(dir_.at("report")), c.toolRan);
    EXPECT_EQ(testing::treeListing(dir_.at("cache")), before);
    // No scratch directory of a download, no snapshot is left behind.
    EXPECT_EQ(testing::treeListing(dir_.at("tmp")), "");
  }
  EXPECT_TRUE(testing::readFile(dir_.at("target/vantrel-standin-installed"))
                  .starts_with("installed by " + dir_.at("tmp") + "/vantrel-mutation-"));
}

// A version directory that this user may not write is not read-only: the
// launch fails at the lock's claim, as it always has.
TEST_F(ReadOnlyCacheTest, AnUnwritableDirectoryFailsAtTheLockAsBefore) {
  testing::writeFile(versionDir() + "/vantrel", testing::readFile(VANTREL_TEST_STANDIN), 0755);
  ASSERT_EQ(::chown(versionDir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(versionDir().c_str(), 0555), 0);
  // The build tree may lie in a folder that only root can enter (a private
  // clone): uid 65534 runs a copy from the test's own directory.
  launcher_ = dir_.at("home/vantrel");
  testing::writeFile(launcher_, testing::readFile(VANTREL_TEST_INSTALLED_LAUNCHER), 0755);
  const auto run = testing::runAsNobody([&]() { return launch({"run"}); });
  if (!run.ran) GTEST_SKIP() << run.reason;
  const std::string claim = "exit 1\nvantrel: open " + versionDir() + "/.vantrel-runtime.lock.claim-";
  EXPECT_TRUE(run.answer.starts_with(claim)) << run.answer;
  EXPECT_TRUE(run.answer.ends_with(": Permission denied\n")) << run.answer;
  EXPECT_EQ(std::count(run.answer.begin(), run.answer.end(), '\n'), 2) << run.answer;
  EXPECT_FALSE(testing::pathExists(dir_.at("report")));
}

}  // namespace
}  // namespace vantrel
