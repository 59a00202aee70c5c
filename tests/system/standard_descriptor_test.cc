// Scripts that close standard descriptors: a launcher started with 0, 1 or
// 2 closed fills each with /dev/null, close-on-exec, before it opens
// anything, so that no lock file, archive or socket takes the number (and
// the error line of a failed download lands nowhere it should not), while
// the native tool and the mutation child still find it closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/platform_unix.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kProgress = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

enum class Run { warm, cold, mutation, failingDownload };

struct DescriptorCase {
  const char* name;
  Run run;
  std::vector<int> closed;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

std::string nameOf(const ::testing::TestParamInfo<DescriptorCase>& param) { return param.param.name; }

// What /proc says of descriptor `fd` of `pid`: its target and whether it is
// close-on-exec.
std::pair<std::string, bool> descriptorOf(pid_t pid, int fd) {
  const std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t n = ::readlink((base + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  std::string info;
  try {
    info = readFile(base + "/fdinfo/" + std::to_string(fd));
  } catch (const std::exception&) {
  }
  const size_t flags = info.find("flags:");
  const bool closeOnExec =
      flags != std::string::npos && (std::stoul(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC) != 0;
  return {n > 0 ? std::string(target, static_cast<size_t>(n)) : "<closed>", closeOnExec};
}

class StandardDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(StandardDescriptorTest, ClosedStaysClosedForTheToolAndNothingLandsOnIt) {
  const DescriptorCase& c = GetParam();
  const auto isClosed = [&](int fd) { return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end(); };
  SystemWorld world;
  const std::string report = world.dir().at("report");
  std::vector<std::string> args = {"run", "closed"};
  if (c.run == Run::warm || c.run == Run::mutation) world.seedCache(VANTREL_TEST_STANDIN);
  if (c.run == Run::mutation) args = {"install", "--dir", world.dir().at("target")};
  if (c.run == Run::cold || c.run == Run::failingDownload) {
    // Slow enough to look at the launcher's descriptors while it downloads.
    ResponseRule slow;
    slow.chunkBytes = 16 << 10;
    slow.chunkIntervalMs = 30;
    if (c.run == Run::failingDownload) slow.stopAfter = 64 << 10;
    world.host().setRule(SystemWorld::releasePath(releaseAssetName), slow);
  }
  ASSERT_TRUE(platformMkdirAll(world.versionDir(), 0755).has_value());
  const std::string cacheBefore = treeListing(world.dir().at("cache"));

  StartState state;
  state.closedDescriptors = c.closed;
  state.outFile = world.dir().at("out");
  state.errFile = world.dir().at("err");
  const pid_t launcher =
      startLauncherIn(args, world.environment(world.tmpdir(), {"VANTREL_STANDIN_REPORT=" + report}), state);

  if (c.run == Run::cold || c.run == Run::failingDownload) {
    // Mid-download, with the lock file, the archive and libcurl's sockets
    // open: each closed number holds /dev/null, close-on-exec.
    ASSERT_TRUE(eventually([&] {
      for (const std::string& name : entriesOf(world.tmpdir())) {
        if (pathExists(world.tmpdir() + "/" + name + "/zelk.tar.gz")) return true;
      }
      return false;
    }));
    for (int fd : c.closed) {
      const auto [target, closeOnExec] = descriptorOf(launcher, fd);
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
      EXPECT_TRUE(closeOnExec) << "descriptor " << fd;
    }
  }
  const auto status = waitEnded(launcher, 60000);
  ASSERT_TRUE(status.has_value());
  const std::string out = isClosed(1) ? "" : readFile(world.dir().at("out"));
  const std::string err = isClosed(2) ? "" : readFile(world.dir().at("err"));

  if (c.run == Run::failingDownload) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    if (!isClosed(2)) {
      // A connection cut short is retried twice; the last attempt's error ends the run.
      ASSERT_TRUE(err.starts_with(kProgress)) << err;
      const std::string afterProgress = err.substr(kProgress.size());
      const size_t lastLine = afterProgress.rfind('\n', afterProgress.size() - 2);
      const std::string retries = lastLine == std::string::npos ? "" : afterProgress.substr(0, lastLine + 1);
      const std::string final = lastLine == std::string::npos ? afterProgress : afterProgress.substr(lastLine + 1);
      EXPECT_TRUE(final.starts_with("vantrel: download failed: ")) << err;
      for (size_t at = 0; at < retries.size(); at = retries.find('\n', at) + 1) {
        EXPECT_TRUE(retries.compare(at, 22, "vantrel: retrying in 1") == 0 ||
                    retries.compare(at, 22, "vantrel: retrying in 3") == 0)
            << err;
      }
    }
    // The error line went to standard error or nowhere: not to standard
    // output, not into the cache or the temporary directory.
    EXPECT_EQ(out, "");
    EXPECT_EQ(treeListing(world.dir().at("cache")), cacheBefore);
    EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
    return;
  }
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << err;
  std::vector<std::string> expected;
  for (int fd = 0; fd <= 2; ++fd) {
    if (!isClosed(fd)) expected.push_back(std::to_string(fd));
  }
  EXPECT_EQ(reportedDescriptors(readFile(report)), expected);
  if (!isClosed(2)) {
    EXPECT_EQ(err, c.run == Run::cold ? kProgress : "");
  }
}

std::vector<DescriptorCase> descriptorCases() {
  static const std::vector<std::pair<const char*, std::vector<int>>> closedSets = {
      {"Input", {0}}, {"Output", {1}}, {"Error", {2}}, {"OutputAndError", {1, 2}}, {"AllThree", {0, 1, 2}}};
  static const std::vector<std::pair<const char*, Run>> runs = {
      {"Warm", Run::warm}, {"Cold", Run::cold}, {"Mutation", Run::mutation}, {"FailingDownload", Run::failingDownload}};
  static std::vector<std::string> names;  // the cases point into it
  names.reserve(closedSets.size() * runs.size());
  std::vector<DescriptorCase> cases;
  for (const auto& [runName, run] : runs) {
    for (const auto& [setName, closed] : closedSets) {
      names.push_back(std::string(runName) + "With" + setName + "Closed");
      cases.push_back({names.back().c_str(), run, closed});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardDescriptorTest, ::testing::ValuesIn(descriptorCases()), nameOf);

}  // namespace
}  // namespace vantrel::testing
