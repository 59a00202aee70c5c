#include "cache/readiness.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/backup.h"
#include "cache/publication.h"
#include "cache/reconcile.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::badBinary;
using testing::goodBinary;
using testing::kBinary;
using testing::ScopedTempDir;

TEST(ReadinessTest, AnswersForTheSetAfterReconcilingAndLeavesNoLockBehind) {
  struct Case {
    const char* name;
    std::optional<std::string> binary;
    std::optional<testing::BackupLayout> leftover;
    bool ready;
    std::optional<std::string> binaryAfter;
  } cases[] = {
      {"ready binary", goodBinary("current"), std::nullopt, true, goodBinary("current")},
      {"rejected binary: nothing is removed", badBinary("current"), std::nullopt, false, badBinary("current")},
      {"no binary", std::nullopt, std::nullopt, false, std::nullopt},
      {"interrupted publication rolled back first", std::nullopt,
       testing::BackupLayout{'1', true, false, goodBinary("old")}, true, goodBinary("old")},
      {"interrupted publication rolled forward first", goodBinary("new"),
       testing::BackupLayout{'1', true, false, goodBinary("old")}, true, goodBinary("new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    if (c.binary) testing::writeFile(dir.at(kBinary), *c.binary, 0755);
    if (c.leftover) testing::makeBackup(dir.path(), *c.leftover);
    ReadyResult answer = runtimeSetReadyLocked(dir.path(), kBinary, testing::verifyByContent);
    EXPECT_TRUE(answer.result.has_value()) << answer.result.error().message();
    EXPECT_EQ(answer.ready, c.ready);
    EXPECT_EQ(testing::binaryContent(dir.path()), c.binaryAfter);
    EXPECT_EQ(testing::entryNames(dir.path()),
              c.binaryAfter ? std::vector<std::string>{kBinary} : std::vector<std::string>{});
  }
}

TEST(ReadinessTest, CreatesAMissingVersionDirectoryWithItsParents) {
  ScopedTempDir dir;
  const std::string version = dir.at("cache/vantrel/0.8.1");
  ReadyResult answer = runtimeSetReadyLocked(version, kBinary, testing::verifyByContent);
  EXPECT_FALSE(answer.ready);
  EXPECT_TRUE(answer.result.has_value());
  EXPECT_EQ(testing::fileMode(dir.at("cache")), 0755u);
  EXPECT_EQ(testing::fileMode(dir.at("cache/vantrel")), 0755u);
  EXPECT_EQ(testing::fileMode(version), 0755u);
  EXPECT_TRUE(testing::entryNames(version).empty());
}

TEST(ReadinessTest, RefusesASymbolicLinkWithoutTakingTheLock) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.at("real").c_str(), 0755), 0);
  testing::writeFile(dir.at("real/vantrel"), goodBinary("x"), 0755);
  ASSERT_EQ(::symlink(dir.at("real").c_str(), dir.at("0.8.1").c_str()), 0);
  ReadyResult answer = runtimeSetReadyLocked(dir.at("0.8.1"), kBinary, testing::verifyByContent);
  EXPECT_FALSE(answer.ready);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), unsafeCacheDirectoryMessage + dir.at("0.8.1"));
  EXPECT_EQ(testing::entryNames(dir.at("real")), std::vector<std::string>{kBinary});
}

// The refusals name the path they refuse; a path with bytes that would break
// the message's line is escaped, so the message stays one line.
TEST(ReadinessTest, RefusalsNameAnyPathOnOneLine) {
  ScopedTempDir root;
  const std::string parent = root.at("c\nvantrel: forged\t\x1b[1m\xff");
  const std::string shown = root.at("c\\nvantrel: forged\\t\\x1b[1m\\xff");
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.at("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(root.at("real").c_str(), joinPath({parent, "linked"}).c_str()), 0);
  ReadyResult answer = runtimeSetReadyLocked(joinPath({parent, "linked"}), kBinary, testing::verifyByContent);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), unsafeCacheDirectoryMessage + shown + "/linked");

  const std::string dir = joinPath({parent, "0.8.1"});
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  testing::writeFile(joinPath({dir, testing::backupName('1')}), "");
  answer = runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), unsafeBackupMessage + shown + "/0.8.1/" + testing::backupName('1'));
}

// States that only a person can resolve: the launch and a publication both
// fail with the exact message, and nothing on disk changes (names, modes,
// link counts, digests; the lock is gone again too).
TEST(ReadinessTest, StatesThatNeedAPersonFailAndChangeNothing) {
  using Build = std::function<std::string(const std::string& dir)>;  // returns the expected message
  const auto backup = [](const std::string& dir, char digit) { return joinPath({dir, testing::backupName(digit)}); };
  struct Case {
    const char* name;
    Build build;
  } cases[] = {
      {"two pending transactions",
       [](const std::string& dir) {
         testing::makeBackup(dir, {'1', false, false, goodBinary("a")});
         testing::makeBackup(dir, {'2', true, false, goodBinary("b")});
         return std::string(multiplePendingBackupsMessage);
       }},
      {"open transaction conflicting with the present binary",
       [](const std::string& dir) {
         testing::writeFile(joinPath({dir, kBinary}), badBinary("someone else's"), 0755);
         testing::makeBackup(dir, {'1', false, false, goodBinary("old")});
         return backupConflictMessage + std::string(kBinary);
       }},
      {"a regular file under a transaction name, after a cleanup-only one",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, true, goodBinary("x")});
         testing::writeFile(backup(dir, '2'), "");
         return unsafeBackupMessage + backup(dir, '2');
       }},
      {"a symbolic link under a transaction name",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         EXPECT_EQ(::rename(backup(dir, '1').c_str(), joinPath({dir, "moved"}).c_str()), 0);
         EXPECT_EQ(::symlink(joinPath({dir, "moved"}).c_str(), backup(dir, '1').c_str()), 0);
         return unsafeBackupMessage + backup(dir, '1');
       }},
      {"a stray file in a transaction",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         testing::writeFile(joinPath({backup(dir, '1'), "README"}), "");
         return unsafeBackupMemberMessage + joinPath({backup(dir, '1'), "README"});
       }},
      {"a hard-linked member",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', false, true, goodBinary("old")});
         EXPECT_EQ(::link(joinPath({backup(dir, '1'), kBinary}).c_str(), joinPath({dir, "other"}).c_str()), 0);
         return unsafeBackupMemberMessage + joinPath({backup(dir, '1'), kBinary});
       }},
      {"a marker with content",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', false, false, goodBinary("old")});
         testing::writeFile(joinPath({backup(dir, '1'), runtimeBackupCleanupMarker}), "not empty", 0600);
         return unsafeBackupMarkerMessage + joinPath({backup(dir, '1'), runtimeBackupCleanupMarker});
       }},
      {"a binary that is a symbolic link, with a pending transaction",
       [](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         testing::writeFile(joinPath({dir, "elsewhere"}), goodBinary("linked"), 0755);
         EXPECT_EQ(::symlink(joinPath({dir, "elsewhere"}).c_str(), joinPath({dir, kBinary}).c_str()), 0);
         return unsafeTargetMessage + joinPath({dir, kBinary});
       }},
      {"a binary with a second link, with a pending transaction",
       [](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         testing::writeFile(joinPath({dir, kBinary}), goodBinary("new"), 0755);
         EXPECT_EQ(::link(joinPath({dir, kBinary}).c_str(), joinPath({dir, "second"}).c_str()), 0);
         return unsafeTargetMessage + joinPath({dir, kBinary});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string dir = root.at("0.8.1");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.at("source").c_str(), 0755), 0);
    testing::writeFile(root.at("source/vantrel"), goodBinary("published"), 0755);
    const std::string message = c.build(dir);
    const std::string before = testing::treeListing(root.path());

    ReadyResult answer = runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent);
    EXPECT_FALSE(answer.ready);
    ASSERT_FALSE(answer.result.has_value());
    EXPECT_EQ(answer.result.error().message(), message);
    EXPECT_EQ(testing::treeListing(root.path()), before);

    Status published = publishRuntimeSetWithRecovery(root.at("source"), dir, kBinary, testing::verifyByContent);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().message(), message);
    EXPECT_EQ(testing::treeListing(root.path()), before);
  }
}

TEST(ReadinessTest, AFailedReleaseIsReportedWithTheAnswer) {
  ScopedTempDir dir;
  testing::writeFile(dir.at(kBinary), goodBinary("current"), 0755);
  // The verifier runs under the lock; removing the lock file there makes the
  // release find that the lock is no longer this process's.
  const Verifier verifier = [&](const std::string& path) -> Status {
    (void)::unlink(dir.at(runtimeSetLockFileName).c_str());
    return testing::verifyByContent(path);
  };
  ReadyResult answer = runtimeSetReadyLocked(dir.path(), kBinary, verifier);
  EXPECT_TRUE(answer.ready);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), lockOwnershipChangedMessage);
}

TEST(ReadinessTest, ALockHeldByAnotherProcessTimesOutAndChangesNothing) {
  ScopedTempDir dir;
  testing::writeFile(dir.at(kBinary), goodBinary("current"), 0755);
  testing::makeBackup(dir.path(), {'1', true, false, goodBinary("old")});
  int held[2], done[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(done[1]);
    auto lock = acquireRuntimeSetLock(dir.path());
    const char ok = lock ? 'y' : 'n';
    (void)!::write(held[1], &ok, 1);
    char byte;
    (void)!::read(done[0], &byte, 1);
    if (lock) (void)releaseRuntimeSetLock(&*lock);
    ::_exit(0);
  }
  ::close(done[0]);
  char ok = 0;
  ASSERT_EQ(::read(held[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const std::string before = testing::treeListing(dir.path());

  // The 45 s wait runs on a clock that every poll moves on by 5 s.
  int64_t now = platformWallClockMs();
  auto clock = testing::replaceHook(runtimeSetLockElapsedClock, [&]() { return now; });
  auto sleep = testing::replaceHook(runtimeSetLockSleep, [&](int64_t) { now += 5000; });
  ReadyResult answer = runtimeSetReadyLocked(dir.path(), kBinary, testing::verifyByContent);
  EXPECT_FALSE(answer.ready);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), lockTimeoutMessage);
  EXPECT_EQ(testing::treeListing(dir.path()), before);

  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(testing::exitCodeOf(status), 0);
}

}  // namespace
}  // namespace vantrel
