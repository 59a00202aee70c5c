// Crash safety with real processes: a forked child publishes (or
// reconciles) and is SIGKILLed at step N, where the steps are every
// ownership check, every crash-observer stage and both sides of every rename;
// then the parent, like the next launch, runs the locked readiness check and
// the outcome is compared with what the interrupted operation promises.
// N runs over every step until the child finishes unharmed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "cache/backup.h"
#include "cache/publication.h"
#include "cache/readiness.h"
#include "cache/staged_copy.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "release/candidate.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::kBinary;
using testing::ScopedTempDir;

constexpr int kMaxSteps = 400;

// Stops the process at its n-th step. Installed in a forked child only.
class KillSwitch {
 public:
  explicit KillSwitch(int killAt) : killAt_(killAt) {
    runtimeSetLockOwnerReadObserver = [this]() { step(); };
    runtimeBackupCrashObserver = [this](const std::string&, const std::string&) -> Status {
      step();
      return {};
    };
    // Every read of the lock's clock moves on past a heartbeat, so that long
    // copies refresh the lease (and so check ownership) after every pass.
    runtimeSetLockElapsedClock = [this]() { return now_ += runtimeSetLockHeartbeatMs + 1000; };
  }
  void step() {
    if (++steps_ == killAt_) testing::killSelf();
  }
  RenameFile renamer() {
    return [this](const std::string& from, const std::string& to) {
      step();
      Status renamed = platformRename(from, to);
      step();
      return renamed;
    };
  }

 private:
  int killAt_;
  int steps_ = 0;
  int64_t now_ = platformWallClockMs();
};

// Binaries are megabytes long: compare (and print) their start, size and digest.
std::string summary(const std::optional<std::string>& content) {
  if (!content) return "absent";
  return quote(content->substr(0, 12)) + " " + std::to_string(content->size()) + " bytes sha256 " +
         testing::sha256Hex(*content).substr(0, 16);
}

// What a killed run left in the version directory, in the terms of the
// publication's crash table.
enum class Left {
  unchanged,      // nothing of the publication (or all of it, once finished)
  stageFiles,     // stage files beside the unchanged set
  reserved,       // an open transaction without members, the set unchanged
  retiringMoved,  // an open transaction with the previous binary, no binary
  retired,        // a retired transaction, no binary
  installed,      // a retired transaction, the new binary in place
  discarding,     // a cleanup-only transaction, or an emptied one, the new binary in place
};

const char* nameOf(Left left) {
  switch (left) {
    case Left::unchanged: return "unchanged";
    case Left::stageFiles: return "stage files";
    case Left::reserved: return "reserved";
    case Left::retiringMoved: return "retiring moved";
    case Left::retired: return "retired";
    case Left::installed: return "installed";
    case Left::discarding: return "discarding";
  }
  return "?";
}

struct Scenario {
  const char* name;
  std::string newBinary;
  std::optional<std::string> oldBinary;
  Verifier childVerifier;   // what the killed publication judges by
  Verifier parentVerifier;  // what the next launch judges by
  bool newAcceptedAfterwards;
};

class PublicationCrashTest : public ::testing::Test {
 protected:
  // Runs the publication of `scenario` in a child killed at step `killAt`;
  // returns the child's wait status.
  int publishInChild(const Scenario& scenario, const std::string& source, const std::string& destination, int killAt) {
    return testing::runInChild([&]() {
      KillSwitch kill(killAt);
      Status published =
          publishRuntimeSetWithRecoveryAndRenamer(source, destination, kBinary, scenario.childVerifier, kill.renamer());
      if (!published) std::fprintf(stderr, "publication failed: %s\n", published.error().message().c_str());
      return published ? 0 : 1;
    });
  }

  Left classify(const Scenario& scenario, const std::string& destination) {
    const std::vector<std::string> backups = testing::backupNames(destination);
    const std::optional<std::string> binary = testing::binaryContent(destination);
    const bool newInPlace = binary == scenario.newBinary;
    const bool oldInPlace = binary == scenario.oldBinary;
    if (backups.empty()) {
      if (!testing::stageNames(destination).empty()) {
        EXPECT_TRUE(oldInPlace);
        return Left::stageFiles;
      }
      EXPECT_TRUE(oldInPlace || newInPlace);
      return Left::unchanged;
    }
    EXPECT_EQ(backups.size(), 1u);
    auto backup = inspectRuntimeBackupDirectory(destination, backups[0], kBinary);
    EXPECT_TRUE(backup.has_value());
    if (!backup) return Left::unchanged;
    const bool holdsOld = !backup->files.empty();
    if (holdsOld) {
      EXPECT_EQ(summary(testing::readFile(backup->files.at(kBinary).path)), summary(scenario.oldBinary));
    }
    if (backup->cleanupOnly) {
      EXPECT_TRUE(newInPlace);
      return Left::discarding;
    }
    if (backup->retired) {
      EXPECT_EQ(holdsOld, scenario.oldBinary.has_value());
      EXPECT_TRUE(newInPlace || !binary);
      return newInPlace ? Left::installed : Left::retired;
    }
    if (holdsOld) {
      EXPECT_FALSE(binary.has_value());
      return Left::retiringMoved;
    }
    if (newInPlace) return Left::discarding;  // emptied: both markers already gone
    EXPECT_TRUE(oldInPlace);
    return Left::reserved;
  }

  void runEveryKillPoint(const Scenario& scenario) {
    std::set<Left> seen;
    bool finished = false;
    for (int killAt = 1; killAt <= kMaxSteps && !finished; ++killAt) {
      SCOPED_TRACE("killed at step " + std::to_string(killAt));
      ScopedTempDir root;
      const std::string source = root.at("source");
      const std::string destination = root.at("0.8.1");
      ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
      testing::writeFile(joinPath({source, kBinary}), scenario.newBinary, 0755);
      if (scenario.oldBinary) testing::writeFile(joinPath({destination, kBinary}), *scenario.oldBinary, 0755);

      const int status = publishInChild(scenario, source, destination, killAt);
      if (!testing::killedBySigkill(status)) {
        ASSERT_EQ(testing::exitCodeOf(status), 0) << "the publication failed without being killed";
        EXPECT_EQ(testing::entryNames(destination), std::vector<std::string>{kBinary});
        EXPECT_EQ(summary(testing::binaryContent(destination)), summary(scenario.newBinary));
        finished = true;
        continue;
      }
      const Left left = classify(scenario, destination);
      SCOPED_TRACE(std::string("left: ") + nameOf(left));
      seen.insert(left);
      const std::vector<std::string> stagesOfTheKilledRun = testing::stageNames(destination);
      const std::optional<std::string> binaryBefore = testing::binaryContent(destination);

      ReadyResult next = runtimeSetReadyLocked(destination, kBinary, scenario.parentVerifier);
      ASSERT_TRUE(next.result.has_value()) << next.result.error().message();

      // A transaction that reached cleanup-only, or none at all, can only be
      // finished; a retired one with the new binary in place stands or falls
      // by the next launch's verdict on it; everything earlier rolls back.
      std::optional<std::string> expected = scenario.oldBinary;
      if (left == Left::discarding || (left == Left::installed && scenario.newAcceptedAfterwards)) {
        expected = scenario.newBinary;
      } else if (left == Left::unchanged) {
        expected = binaryBefore;
      }
      EXPECT_EQ(summary(testing::binaryContent(destination)), summary(expected));
      if (expected) {
        EXPECT_EQ(testing::fileMode(joinPath({destination, kBinary})), 0755u);
      }
      EXPECT_EQ(next.ready,
                expected.has_value() && scenario.parentVerifier(joinPath({destination, kBinary})).has_value());

      // Only the killed run's stage files and transient lock names remain.
      EXPECT_TRUE(testing::backupNames(destination).empty());
      EXPECT_EQ(testing::stageNames(destination), stagesOfTheKilledRun);
      for (const std::string& name : testing::entryNames(destination)) {
        if (name == kBinary || name.starts_with(runtimeStagePrefix)) continue;
        EXPECT_TRUE(name.starts_with(std::string(runtimeSetLockFileName) + ".")) << "left over: " << name;
      }
    }
    EXPECT_TRUE(finished) << "the publication never finished within " << kMaxSteps << " steps";
    std::set<Left> expected = {Left::unchanged, Left::stageFiles, Left::reserved,
                               Left::retired,   Left::installed,  Left::discarding};
    if (scenario.oldBinary) expected.insert(Left::retiringMoved);
    EXPECT_EQ(seen, expected);
  }
};

// Large enough that staging and restoring take several passes of the copy.
std::string bigBinary(const std::string& tag) {
  return testing::goodBinary(tag) + std::string(runtimeStageBufferSize * 2 + runtimeStageBufferSize / 2, '.');
}

Status acceptOnlyNew(const std::string& path) {
  if (testing::readFile(path).starts_with("good new")) return {};
  return fail("not the new binary");
}

TEST_F(PublicationCrashTest, OverAnOldBinaryTheSetIsEitherNewOrOldByteForByte) {
  runEveryKillPoint(
      {"old replaced", bigBinary("new"), bigBinary("old"), acceptOnlyNew, testing::verifyByContent, true});
}

TEST_F(PublicationCrashTest, OverAnOldBinaryANewSetThatFailsAfterwardsIsRolledBack) {
  runEveryKillPoint({"new rejected by the next launch", bigBinary("new"), bigBinary("old"), acceptOnlyNew,
                     [](const std::string& path) -> Status {
                       if (testing::readFile(path).starts_with("good old")) return {};
                       return fail("only the old binary is accepted now");
                     },
                     false});
}

TEST_F(PublicationCrashTest, WhenTheNextLaunchRejectsEverythingNothingIsLost) {
  runEveryKillPoint({"nothing accepted by the next launch", bigBinary("new"), bigBinary("old"), acceptOnlyNew,
                     [](const std::string&) -> Status { return fail("nothing is accepted now"); }, false});
}

TEST_F(PublicationCrashTest, OverAnEmptyDirectoryTheSetIsEitherNewOrAbsent) {
  runEveryKillPoint(
      {"first installation", bigBinary("new"), std::nullopt, acceptOnlyNew, testing::verifyByContent, true});
}

TEST_F(PublicationCrashTest, WithTheRealCandidateCheck) {
  runEveryKillPoint({"stand-in over a failing stand-in", testing::readFile(VANTREL_TEST_STANDIN),
                     testing::readFile(VANTREL_TEST_STANDIN_EXIT1), verifyCandidate, verifyCandidate, true});
}

// Reconciliation killed at every step: the next launch reaches the same end
// as an uninterrupted reconciliation would have.
struct ReconcileScenario {
  const char* name;
  std::optional<std::string> binary;
  testing::BackupLayout backup;
  std::optional<std::string> binaryAfter;
  bool readyAfter;
  std::set<std::string> statesToPass;  // intermediate states the kills must reach
};

void PrintTo(const ReconcileScenario& scenario, std::ostream* out) { *out << scenario.name; }

std::string describeState(const std::string& destination) {
  std::string state = "binary=" + testing::binaryContent(destination).value_or("none").substr(0, 8);
  for (const std::string& name : testing::backupNames(destination)) {
    state += " backup=";
    for (const std::string& entry : testing::entryNames(joinPath({destination, name}))) state += entry + ",";
  }
  return state;
}

class ReconcileCrashTest : public ::testing::TestWithParam<ReconcileScenario> {};

TEST_P(ReconcileCrashTest, EveryInterruptionEndsWhereAnUninterruptedRunWould) {
  const ReconcileScenario& scenario = GetParam();
  std::set<std::string> seen;
  bool finished = false;
  for (int killAt = 1; killAt <= kMaxSteps && !finished; ++killAt) {
    SCOPED_TRACE("killed at step " + std::to_string(killAt));
    ScopedTempDir root;
    const std::string destination = root.at("0.8.1");
    ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    if (scenario.binary) testing::writeFile(joinPath({destination, kBinary}), *scenario.binary, 0755);
    testing::makeBackup(destination, scenario.backup);

    const int status = testing::runInChild([&]() {
      KillSwitch kill(killAt);
      ReadyResult checked = runtimeSetReadyLocked(destination, kBinary, testing::verifyByContent);
      return checked.result ? 0 : 1;
    });
    if (!testing::killedBySigkill(status)) {
      ASSERT_EQ(testing::exitCodeOf(status), 0);
      finished = true;
    } else {
      seen.insert(describeState(destination));
    }
    const std::vector<std::string> stagesOfTheKilledRun = testing::stageNames(destination);
    ReadyResult next = runtimeSetReadyLocked(destination, kBinary, testing::verifyByContent);
    ASSERT_TRUE(next.result.has_value()) << next.result.error().message();
    EXPECT_EQ(next.ready, scenario.readyAfter);
    EXPECT_EQ(summary(testing::binaryContent(destination)), summary(scenario.binaryAfter));
    EXPECT_TRUE(testing::backupNames(destination).empty());
    EXPECT_EQ(testing::stageNames(destination), stagesOfTheKilledRun);
  }
  EXPECT_TRUE(finished);
  for (const std::string& state : scenario.statesToPass) EXPECT_TRUE(seen.contains(state)) << state;
}

const std::string kRetired = runtimeBackupRetiredMarker;
const std::string kCleanup = runtimeBackupCleanupMarker;

INSTANTIATE_TEST_SUITE_P(Interrupted, ReconcileCrashTest,
                         ::testing::Values(
                             // Roll back over a rejected binary: removing the current target,
                             // restoring, after the verification, and while discarding.
                             ReconcileScenario{"rollBackRetired",
                                               testing::badBinary("new"),
                                               testing::retiredBackup('1', bigBinary("old")),
                                               bigBinary("old"),
                                               true,
                                               {"binary=bad new backup=" + kRetired + ",vantrel,",
                                                "binary=none backup=" + kRetired + ",vantrel,",
                                                "binary=good old backup=" + kRetired + ",vantrel,",
                                                "binary=good old backup=" + kCleanup + "," + kRetired + ",vantrel,",
                                                "binary=good old backup=" + kCleanup + "," + kRetired + ","}},
                             // An open transaction restores onto a missing binary; a restore
                             // already done is skipped next time.
                             ReconcileScenario{"rollBackOpen",
                                               std::nullopt,
                                               testing::openBackup('1', bigBinary("old")),
                                               bigBinary("old"),
                                               true,
                                               {"binary=none backup=vantrel,", "binary=good old backup=vantrel,",
                                                "binary=good old backup=" + kCleanup + ",vantrel,"}},
                             // Roll forward: the discard is finished by whoever comes next.
                             ReconcileScenario{"rollForward",
                                               testing::goodBinary("new"),
                                               testing::retiredBackup('1', bigBinary("old")),
                                               testing::goodBinary("new"),
                                               true,
                                               {"binary=good new backup=" + kRetired + ",vantrel,",
                                                "binary=good new backup=" + kCleanup + "," + kRetired + ",vantrel,",
                                                "binary=good new backup=" + kCleanup + "," + kRetired + ","}},
                             // A cleanup-only transaction is finished, never restored from, even
                             // when the set is not ready.
                             ReconcileScenario{"finishCleanupOnly",
                                               testing::badBinary("new"),
                                               testing::cleanupOpenBackup('1', bigBinary("old")),
                                               testing::badBinary("new"),
                                               false,
                                               {"binary=bad new backup=" + kCleanup + ",vantrel,",
                                                "binary=bad new backup=" + kCleanup + ","}}),
                         [](const ::testing::TestParamInfo<ReconcileScenario>& param) {
                           return std::string(param.param.name);
                         });

// Two launchers publishing different sources into one directory at once:
// both succeed, and the set is exactly one of the two.
TEST(PublicationRaceTest, TwoPublicationsIntoOneDirectoryBothSucceed) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScopedTempDir root;
    const std::string destination = root.at("cache/0.8.1");
    const std::vector<std::string> contents = {bigBinary("first"), bigBinary("second")};
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string source = root.at("source" + std::to_string(i));
      ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
      testing::writeFile(joinPath({source, kBinary}), contents[i], 0755);
    }
    if (round % 2 == 1) {
      ASSERT_TRUE(platformMkdirAll(destination, 0755).has_value());
      testing::writeFile(joinPath({destination, kBinary}), testing::badBinary("old"), 0755);
    }
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (size_t i = 0; i < contents.size(); ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char byte;
        (void)!::read(start[0], &byte, 1);  // both start when the pipe closes
        Status published = publishRuntimeSetWithRecovery(root.at("source" + std::to_string(i)), destination, kBinary,
                                                         testing::verifyByContent);
        if (!published) std::fprintf(stderr, "publication failed: %s\n", published.error().message().c_str());
        ::_exit(published ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_EQ(testing::exitCodeOf(status), 0);
    }
    const std::optional<std::string> binary = testing::binaryContent(destination);
    EXPECT_TRUE(binary == contents[0] || binary == contents[1]) << summary(binary);
    EXPECT_EQ(testing::entryNames(destination), std::vector<std::string>{kBinary});
    ReadyResult ready = runtimeSetReadyLocked(destination, kBinary, testing::verifyByContent);
    EXPECT_TRUE(ready.ready);
    EXPECT_TRUE(ready.result.has_value());
  }
}

}  // namespace
}  // namespace vantrel
