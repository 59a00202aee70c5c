/*
 * Runs reconcileRuntimeBackups on hand-built transactions while the fixture holds the lock. The
 * large table fixes which binary and which transactions remain for a given start, and how often
 * the verifier is asked. Two further tests cover a lock lost before the call and a restore whose
 * result fails its check. The rows of the table share one directory and one lock, so each row has
 * to clear its own files and leave the lock file alone.
 */
#include "cache/reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/backup.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::BackupLayout;
using testing::badBinary;
using testing::cleanupBackup;
using testing::cleanupOpenBackup;
using testing::goodBinary;
using testing::inodeOf;
using testing::kBackupConflictMessage;
using testing::kBackupRestoreFailedMessage;
using testing::kBinary;
using testing::openBackup;
using testing::retiredBackup;
using testing::ScopedTempDir;

// Stands in the table for a missing binary and for a transaction that saved no binary.
constexpr std::nullopt_t none = std::nullopt;

// Keeps the lock around each test, since reconciling needs one that is still owned. TearDown runs
// before the members are destroyed, so the directory still exists when the lock is released.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override { lock_ = testing::holdLock(dir_.path()); }
  // Tests that take the lock away expect this release to fail; the lock's
  // own tests prove the release itself.
  void TearDown() override { ignoreError(releaseRuntimeSetLock(&lock_)); }

  // The verifier adds to calls_, and nothing here resets it, so a test that reconciles repeatedly
  // has to set it to zero between runs.
  Status reconcile() {
    return reconcileRuntimeBackups(dir_.path(), kBinary, testing::countingVerifier(calls_), &lock_);
  }
  // The lock file is left out, so listings show the set alone and can be compared even after a
  // test has removed that file.
  std::string listing() { return testing::listingWithoutLock(dir_.path()); }

  ScopedTempDir dir_;
  runtimeSetLock lock_;
  int calls_ = 0;
};

// Every row of the decision table, each on-disk state built by hand.
TEST_F(ReconcileTest, DecisionTable) {
  // The outcome depends first on the present binary, then on the transaction. A ready binary wins
  // over whatever was saved. With a rejected one, an open transaction that saved other content is
  // a conflict, while a retired one puts its saved binary back, or removes the rejected binary if
  // it saved none. With the binary missing, either kind restores what it saved.
  struct Row {
    const char* name;
    std::optional<std::string> binary;
    std::vector<BackupLayout> backups;
    std::string error;  // empty: success
    std::optional<std::string> binaryAfter;
    // Names of the transactions that remain. Only rows that expect an error list any, because
    // success clears them all.
    std::vector<std::string> backupsAfter;
    // Zero if the binary is missing or no open or retired transaction exists, otherwise one. Five
    // transactions beside a ready binary still cost a single call, so the verdict is reused.
    int verifierCalls;
    bool binaryKeptInPlace;  // the very same file (inode) is still there
  } rows[] = {
      {"nothing to do", goodBinary("current"), {}, "", goodBinary("current"), {}, 0, true},
      {"cleanup-only are finished without judging the set",
       badBinary("current"),
       {cleanupBackup('1', goodBinary("old")), cleanupBackup('2', none), cleanupOpenBackup('3', goodBinary("older"))},
       "",
       badBinary("current"),
       {},
       0,
       true},
      {"ready set: open transaction rolled forward",
       goodBinary("new"),
       {openBackup('1', goodBinary("old"))},
       "",
       goodBinary("new"),
       {},
       1,
       true},
      {"ready set: retired transaction rolled forward",
       goodBinary("new"),
       {retiredBackup('1', goodBinary("old"))},
       "",
       goodBinary("new"),
       {},
       1,
       true},
      {"ready set: every transaction of any state and number dropped",
       goodBinary("new"),
       {openBackup('1', goodBinary("a")), retiredBackup('2', goodBinary("b")), openBackup('3', none),
        retiredBackup('4', none), cleanupBackup('5', goodBinary("c"))},
       "",
       goodBinary("new"),
       {},
       1,
       true},
      {"open without members, binary missing", none, {openBackup('1', none)}, "", none, {}, 0, false},
      {"open without members, binary rejected",
       badBinary("current"),
       {openBackup('1', none)},
       "",
       badBinary("current"),
       {},
       1,
       true},
      {"open with the binary, binary missing: restored",
       none,
       {openBackup('1', goodBinary("old"))},
       "",
       goodBinary("old"),
       {},
       0,
       false},
      {"open with the same content as the rejected binary: no copy",
       badBinary("same"),
       {openBackup('1', badBinary("same"))},
       "",
       badBinary("same"),
       {},
       1,
       true},
      {"open with other content than the present binary: conflict",
       badBinary("current"),
       {openBackup('1', goodBinary("old"))},
       kBackupConflictMessage + kBinary,
       badBinary("current"),
       {testing::backupName('1')},
       1,
       true},
      {"retired with the binary, binary rejected: replaced by the previous one",
       badBinary("new"),
       {retiredBackup('1', goodBinary("old"))},
       "",
       goodBinary("old"),
       {},
       1,
       false},
      {"retired with the binary, binary missing: restored",
       none,
       {retiredBackup('1', goodBinary("old"))},
       "",
       goodBinary("old"),
       {},
       0,
       false},
      {"retired without members, binary rejected: removed",
       badBinary("new"),
       {retiredBackup('1', none)},
       "",
       none,
       {},
       1,
       false},
      {"retired without members, binary missing", none, {retiredBackup('1', none)}, "", none, {}, 0, false},
      {"empty open discarded, then the retired one rolled back",
       none,
       {openBackup('1', none), retiredBackup('2', goodBinary("old"))},
       "",
       goodBinary("old"),
       {},
       0,
       false},
      {"cleanup-only finished, then the open one rolled back",
       none,
       {cleanupBackup('1', goodBinary("x")), openBackup('2', goodBinary("old"))},
       "",
       goodBinary("old"),
       {},
       0,
       false},
      {"two pending transactions need a person",
       none,
       {openBackup('1', goodBinary("a")), retiredBackup('2', goodBinary("b"))},
       multiplePendingBackupsMessage,
       none,
       {testing::backupName('1'), testing::backupName('2')},
       0,
       false},
      {"two pending, one without members, binary rejected",
       badBinary("new"),
       {retiredBackup('1', none), openBackup('2', goodBinary("b"))},
       multiplePendingBackupsMessage,
       badBinary("new"),
       {testing::backupName('1'), testing::backupName('2')},
       1,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Mode 0700 differs on purpose from the 0755 of a restored binary, so the mode tells a kept
    // file from a restored one.
    if (row.binary) testing::writeFile(dir_.at(kBinary), *row.binary, 0700);
    for (const BackupLayout& layout : row.backups) testing::makeBackup(dir_.path(), layout);
    // Used only for rows that keep the binary in place, and those all start with one, so the value
    // for a missing file does not matter.
    const ino_t inodeBefore = inodeOf(dir_.at(kBinary));
    const std::string before = listing();
    // The rows share the fixture, so the count of the previous row has to go.
    calls_ = 0;

    Status reconciled = reconcile();
    if (row.error.empty()) {
      EXPECT_TRUE(reconciled.has_value()) << reconciled.error().message();
    } else {
      // A fatal check leaves the whole test, so later rows do not run on files that were not
      // cleared away.
      ASSERT_FALSE(reconciled.has_value());
      EXPECT_EQ(reconciled.error().message(), row.error);
      // A refusal has to come before the first change, so the binary and the transactions must be
      // just as they were.
      EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(testing::binaryContent(dir_.path()), row.binaryAfter);
    EXPECT_EQ(testing::backupNames(dir_.path()), row.backupsAfter);
    // A restore goes through a stage file, which has to be gone by the end, whether the row
    // succeeds or fails.
    EXPECT_TRUE(testing::stageNames(dir_.path()).empty());
    EXPECT_EQ(calls_, row.verifierCalls);
    // Equal content could also come from a fresh copy. The same inode and the untouched mode rule
    // that out.
    if (row.binaryKeptInPlace) {
      EXPECT_EQ(inodeOf(dir_.at(kBinary)), inodeBefore);
      EXPECT_EQ(testing::fileMode(dir_.at(kBinary)), 0700u);
    } else if (row.binaryAfter) {
      EXPECT_EQ(testing::fileMode(dir_.at(kBinary)), 0755u);  // restored as the binary
    }

    // Clears the directory for the next row. The lock file stays, because lock_ is used again and
    // would count as lost without it.
    for (const std::string& entry : testing::entryNames(dir_.path())) {
      if (entry == runtimeSetLockFileName) continue;
      ASSERT_TRUE(platformRemoveAll(dir_.at(entry)).has_value());
    }
  }
}

// With a valid lock both transactions would be dealt with: the first cleaned up and the second
// restored, as no binary is present. The unchanged listing therefore shows that ownership is
// checked before either step.
TEST_F(ReconcileTest, ALostLockFailsAtTheStartAndChangesNothing) {
  testing::makeBackup(dir_.path(), cleanupBackup('1', goodBinary("x")));
  testing::makeBackup(dir_.path(), retiredBackup('2', goodBinary("old")));
  // Only the file goes away while lock_ keeps its contents, so the loss can be noticed only by
  // looking at the disk again.
  ASSERT_EQ(::unlink(lock_.path.c_str()), 0);
  const std::string before = listing();

  Status reconciled = reconcile();
  ASSERT_FALSE(reconciled.has_value());
  EXPECT_EQ(reconciled.error().message(), lockOwnershipChangedMessage);
  EXPECT_EQ(listing(), before);
}

TEST_F(ReconcileTest, ARestoreThatDoesNotMatchAfterwardsKeepsTheTransaction) {
  // Whenever ownership is confirmed while a stage file exists (just before
  // the restoring rename), the stage file gains a second link, so the
  // restored binary is no longer a regular runtime file.
  const std::string backup = testing::makeBackup(dir_.path(), openBackup('1', goodBinary("old")));
  // While no stage file exists the loop does nothing. Once extra-link has been made, a further
  // attempt fails because the name is taken, and that result is ignored.
  auto reader = testing::replaceHook(runtimeSetLockOwnerReadObserver, [&]() {
    for (const std::string& stage : testing::stageNames(dir_.path())) {
      (void)::link(dir_.at(stage).c_str(), dir_.at("extra-link").c_str());
    }
  });
  Status reconciled = reconcile();
  ASSERT_FALSE(reconciled.has_value());
  // The rename itself succeeds and the content is right, so only a check of the restored file can
  // notice its second link.
  EXPECT_EQ(reconciled.error().message(), kBackupRestoreFailedMessage + kBinary);
  EXPECT_EQ(testing::backupNames(dir_.path()), std::vector<std::string>{baseName(backup)});
  // The saved binary is still there and no clean-up marker has been added, so the old content is
  // kept even though the restore was reported as failed.
  EXPECT_EQ(testing::entryNames(backup), std::vector<std::string>{kBinary});
  EXPECT_EQ(testing::readFile(dir_.at(kBinary)), goodBinary("old"));
}

}  // namespace
}  // namespace vantrel
