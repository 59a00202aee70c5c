// Ctrl-C, SIGTERM and SIGHUP at every stage of a run, sent to the launcher
// alone or to its whole process group: the launcher ends by that signal, no
// process of its outlives it, and the temporary and version directories hold
// what they held before (or, after a publication, what a finished one
// leaves). A signal ignored at start stays ignored, for the launcher and for
// what it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kProgress = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

enum class Stage { download, manifest, extraction, candidate, readiness, lockWait, publication, mutationChild };

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::download:
      return "Download";
    case Stage::manifest:
      return "ManifestFetch";
    case Stage::extraction:
      return "Extraction";
    case Stage::candidate:
      return "CandidateCheck";
    case Stage::readiness:
      return "ReadinessCheck";
    case Stage::lockWait:
      return "LockWait";
    case Stage::publication:
      return "Publication";
    case Stage::mutationChild:
      return "MutationChild";
  }
  return "?";
}

const char* signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "other";
}

// The launcher's report of a child ended by `signal` ("signal: interrupt").
std::string childSignalReport(int signal) {
  std::string name = ::strsignal(signal);
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// The scratch directories of downloads in `tmpdir`.
std::vector<std::string> scratchDirectories(const std::string& tmpdir) {
  std::vector<std::string> found;
  for (const std::string& name : entriesOf(tmpdir)) {
    if (name.starts_with("zelk-install-")) found.push_back(tmpdir + "/" + name);
  }
  return found;
}

bool scratchHolds(const std::string& tmpdir, const std::string& name) {
  for (const std::string& dir : scratchDirectories(tmpdir)) {
    if (pathExists(dir + "/" + name)) return true;
  }
  return false;
}

// A child of `launcher` running with "--version" (a candidate check), from a
// path that begins with `within`.
bool runsCandidateFrom(pid_t launcher, const std::string& within) {
  for (pid_t child : childrenOf(launcher)) {
    const auto command = commandOf(child);
    if (command.size() == 2 && command[1] == "--version" && command[0].starts_with(within)) return true;
  }
  return false;
}

// A child of `launcher` running the snapshot's binary with the user's
// command: the mutation child. (A child that has not yet replaced itself
// still shows the launcher's own command.)
bool runsMutationChild(pid_t launcher, const std::string& tmpdir) {
  for (pid_t child : childrenOf(launcher)) {
    const auto command = commandOf(child);
    if (command.size() > 2 && command[0].starts_with(tmpdir + "/vantrel-mutation-") && command[1] != "--version") {
      return true;
    }
  }
  return false;
}

// A release whose extraction takes a while: "vantrel" first, then two root
// files of 250 MiB of zeros each (within the limits, a few hundred KiB
// compressed). Built once per test process.
const std::string& slowToExtractArchive() {
  static const std::string bytes = [] {
    ScopedTempDir dir;
    const std::string path = dir.at("release.tar.gz");
    GzipFileWriter gzip(path, 1);
    const std::string binary = readFile(VANTREL_TEST_STANDIN);
    gzip.write(tarHeaderBlock({.name = "vantrel", .size = static_cast<int64_t>(binary.size()), .mode = 0755}));
    gzip.write(binary);
    gzip.write(tarPadding(binary.size()));
    const std::string zeros(1 << 20, '\0');
    for (const char* name : {"LICENSE", "THIRD_PARTY_NOTICES.md"}) {
      gzip.write(tarHeaderBlock({.name = name, .size = 250ll << 20}));
      for (int i = 0; i < 250; ++i) gzip.write(zeros);
    }
    const std::string script = "#!/bin/sh\n";
    gzip.write(tarHeaderBlock({.name = "install.sh", .size = static_cast<int64_t>(script.size()), .mode = 0755}));
    gzip.write(script);
    gzip.write(tarPadding(script.size()));
    gzip.write(std::string(1024, '\0'));
    gzip.finish();
    return readFile(path);
  }();
  return bytes;
}

// One stage: how the world is set up, the launcher's arguments and extra
// environment, when the launcher has reached the stage, and what standard
// error holds afterwards.
struct StagePlan {
  std::vector<std::string> args = {"run"};
  std::vector<std::string> environment;
  std::function<bool(pid_t launcher)> reached;
  std::string expectedError;
};

StagePlan planStage(SystemWorld& world, Stage stage, int signal) {
  StagePlan plan;
  const std::string tmpdir = world.tmpdir();
  switch (stage) {
    case Stage::download: {
      ResponseRule slow;
      slow.chunkBytes = 1024;
      slow.chunkIntervalMs = 50;
      world.host().setRule(SystemWorld::releasePath(releaseAssetName), slow);
      // The archive file is created once the response has begun.
      plan.reached = [tmpdir](pid_t) { return scratchHolds(tmpdir, "zelk.tar.gz"); };
      plan.expectedError = kProgress;
      break;
    }
    case Stage::manifest: {
      ResponseRule stalled;
      stalled.headerDelayMs = 60000;
      world.host().setRule(SystemWorld::releasePath("checksums.txt"), stalled);
      plan.reached = [&world](pid_t) {
        return world.host().requestCount(SystemWorld::releasePath("checksums.txt")) > 0;
      };
      plan.expectedError = kProgress;
      break;
    }
    case Stage::extraction:
      world.serveArchive(slowToExtractArchive());
      // "vantrel" is written first in the second pass, then the two large
      // members are read through.
      plan.reached = [tmpdir](pid_t) { return scratchHolds(tmpdir, "vantrel"); };
      plan.expectedError = kProgress;
      break;
    case Stage::candidate:
      plan.environment = {"VANTREL_STANDIN_VERSION_SLEEP_MS=60000", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + tmpdir};
      plan.reached = [tmpdir](pid_t launcher) { return runsCandidateFrom(launcher, tmpdir); };
      plan.expectedError = kProgress;
      break;
    case Stage::readiness: {
      world.seedCache(VANTREL_TEST_STANDIN);
      const std::string versionDir = world.versionDir();
      plan.environment = {"VANTREL_STANDIN_VERSION_SLEEP_MS=60000", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + versionDir};
      plan.reached = [versionDir](pid_t launcher) { return runsCandidateFrom(launcher, versionDir); };
      break;
    }
    case Stage::lockWait:
      world.seedCache(VANTREL_TEST_STANDIN);
      // The test holds the lock (see the test body); nothing outside shows
      // that the launcher waits for it, so it is given a moment to get there.
      plan.reached = [](pid_t) {
        platformSleepNs(300'000'000);
        return true;
      };
      break;
    case Stage::publication: {
      // The candidate check of the installed binary, under the lock, takes a
      // while; the check of the extracted one before it does not.
      const std::string versionDir = world.versionDir();
      plan.environment = {"VANTREL_STANDIN_VERSION_SLEEP_MS=1500", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + versionDir};
      plan.reached = [versionDir](pid_t launcher) { return runsCandidateFrom(launcher, versionDir); };
      plan.expectedError = kProgress;
      break;
    }
    case Stage::mutationChild:
      world.seedCache(VANTREL_TEST_STANDIN);
      plan.args = {"install", "--dir", world.dir().at("target")};
      plan.environment = {"VANTREL_STANDIN_SLEEP_MS=60000"};
      plan.reached = [tmpdir](pid_t launcher) { return runsMutationChild(launcher, tmpdir); };
      plan.expectedError = "vantrel: " + childSignalReport(signal) + "\n";
      break;
  }
  return plan;
}

struct InterruptCase {
  Stage stage;
  int signal;
  bool toGroup;  // to the whole process group, as a terminal or `kill -- -PGID` does
};

std::string caseName(const ::testing::TestParamInfo<InterruptCase>& info) {
  return std::string(stageName(info.param.stage)) + "_" + signalName(info.param.signal) +
         (info.param.toGroup ? "_ToGroup" : "_ToLauncher");
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, EndsByTheSignalAndLeavesNothingBehind) {
  const InterruptCase& c = GetParam();
  SystemWorld world;
  StagePlan plan = planStage(world, c.stage, c.signal);
  std::optional<runtimeSetLock> heldByTest;
  if (c.stage == Stage::lockWait) {
    auto acquired = acquireRuntimeSetLock(world.versionDir());
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message();
    heldByTest = std::move(*acquired);
  }
  // An uninterrupted run creates the version directory before anything else.
  ASSERT_TRUE(platformMkdirAll(world.versionDir(), 0755).has_value());
  const std::string cacheBefore = treeListing(world.dir().at("cache"));
  const std::string tmpBefore = treeListing(world.tmpdir());

  StartState state;
  state.outFile = world.dir().at("out");
  state.errFile = world.dir().at("err");
  const pid_t launcher = startLauncherIn(plan.args, world.environment(world.tmpdir(), plan.environment), state);
  ASSERT_TRUE(eventually([&] { return plan.reached(launcher); })) << "the launcher never reached the stage";
  ASSERT_EQ(::kill(c.toGroup ? -launcher : launcher, c.signal), 0);

  // Waiting for a child aside, the launcher ends at once; well within this.
  const auto status = waitEnded(launcher, 10000);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
  EXPECT_FALSE(processGroupAlive(launcher)) << "a process of the launcher outlived it";
  EXPECT_EQ(readFile(world.dir().at("err")), plan.expectedError);
  EXPECT_EQ(treeListing(world.tmpdir()), tmpBefore);

  if (c.stage == Stage::publication) {
    // The publication finished under the lock: the new set is in place and
    // nothing is left to repair.
    EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
    EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  } else {
    // No lock, stage file or transaction left, and the set as it was (for
    // the lock wait: the test's own lock, untouched).
    EXPECT_EQ(treeListing(world.dir().at("cache")), cacheBefore);
  }
  if (c.stage == Stage::mutationChild) {
    EXPECT_FALSE(pathExists(world.dir().at("target/vantrel-standin-installed")));
  }

  // The next launch goes ahead at once, served well.
  if (heldByTest) {
    ASSERT_TRUE(releaseRuntimeSetLock(&*heldByTest).has_value());
  }
  world.host().clearRules();
  if (c.stage == Stage::extraction) {
    world.serveArchive(readFile(std::string(VANTREL_TEST_BINARY_DIR) + "/release/" + releaseAssetName));
  }
  const auto next = world.launch({"run"});
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
}

std::vector<InterruptCase> allInterruptCases() {
  std::vector<InterruptCase> cases;
  for (Stage stage : {Stage::download, Stage::manifest, Stage::extraction, Stage::candidate, Stage::readiness,
                      Stage::lockWait, Stage::publication, Stage::mutationChild}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      for (bool toGroup : {false, true}) cases.push_back({stage, signal, toGroup});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stages, InterruptTest, ::testing::ValuesIn(allInterruptCases()), caseName);

}  // namespace
}  // namespace vantrel::testing
