#include "cache/readiness.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <utility>

#include "cache/backup.h"
#include "cache/publication.h"
#include "cache/reconcile.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::badBinary;
using testing::goodBinary;
using testing::kBackupConflictMessage;
using testing::kBinary;
using testing::kLockTimedOutMessage;
using testing::kUnsafeBackupMarkerMessage;
using testing::kUnsafeBackupMemberMessage;
using testing::kUnsafeBackupMessage;
using testing::kUnsafeCacheDirectoryMessage;
using testing::kUnsafeTargetMessage;
using testing::ScopedTempDir;

// The two leftover cases show why reconciling has to come before the verdict. With the binary
// missing, the saved old one is put back and then judged ready; with a good new binary present,
// that one is kept and the saved copy is dropped.
TEST(ReadinessTest, AnswersForTheSetAfterReconcilingAndLeavesNoLockBehind) {
  struct Case {
    const char* name;
    // Without a value no binary is written, so the directory starts empty or with the leftover
    // alone.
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
    // A set that is not ready is an answer and not a failure, so result must hold a value for the
    // rejected and the missing binary too.
    EXPECT_TRUE(answer.result.has_value()) << answer.result.error().message();
    EXPECT_EQ(answer.ready, c.ready);
    EXPECT_EQ(testing::binaryContent(dir.path()), c.binaryAfter);
    // The exact listing covers more than the binary: a lock file, a transaction or a stage file
    // left behind would add a name and fail the comparison.
    EXPECT_EQ(testing::entryNames(dir.path()),
              c.binaryAfter ? std::vector<std::string>{kBinary} : std::vector<std::string>{});
  }
}

// Asking about a version directory that does not exist creates it and its two missing parents,
// then answers for the empty directory: not ready, but without an error.
TEST(ReadinessTest, CreatesAMissingVersionDirectoryWithItsParents) {
  ScopedTempDir dir;
  const std::string version = dir.at("cache/vantrel/0.8.1");
  ReadyResult answer = runtimeSetReadyLocked(version, kBinary, testing::verifyByContent);
  EXPECT_FALSE(answer.ready);
  EXPECT_TRUE(answer.result.has_value());
  EXPECT_EQ(testing::fileMode(dir.at("cache")), 0755u);
  EXPECT_EQ(testing::fileMode(dir.at("cache/vantrel")), 0755u);
  EXPECT_EQ(testing::fileMode(version), 0755u);
  // The lock file lives in this directory, so an empty listing also means that the lock was
  // removed again.
  EXPECT_TRUE(testing::entryNames(version).empty());
}

// The link leads to a directory with a good binary, so following it would give a ready answer. The
// refusal has to rest on the link itself, and its message names the link and not the target.
TEST(ReadinessTest, RefusesASymbolicLinkWithoutTakingTheLock) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.at("real").c_str(), 0755), 0);
  testing::writeFile(dir.at("real/vantrel"), goodBinary("x"), 0755);
  ASSERT_EQ(::symlink(dir.at("real").c_str(), dir.at("0.8.1").c_str()), 0);
  ReadyResult answer = runtimeSetReadyLocked(dir.at("0.8.1"), kBinary, testing::verifyByContent);
  EXPECT_FALSE(answer.ready);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), kUnsafeCacheDirectoryMessage + dir.at("0.8.1"));
  // The directory behind the link keeps its one entry, so no lock file was left there either.
  EXPECT_EQ(testing::entryNames(dir.at("real")), std::vector<std::string>{kBinary});
}

// The refusals name the path they refuse; a path with bytes that would break
// the message's line is escaped, so the message stays one line.
TEST(ReadinessTest, RefusalsNameAnyPathOnOneLine) {
  ScopedTempDir root;
  // One name with a newline, a tab, an escape byte and a byte that is not valid UTF-8. The hex
  // escape \x1b ends at the bracket, which is no hexadecimal digit, so [1m stays plain text.
  const std::string parent = root.at("c\nvantrel: forged\t\x1b[1m\xff");
  // The doubled backslashes give the visible form: the newline byte becomes the two characters \n,
  // and the last byte becomes the four characters \xff.
  const std::string shown = root.at("c\\nvantrel: forged\\t\\x1b[1m\\xff");
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.at("real").c_str(), 0755), 0);
  // The last component is plain and the parent carries the odd bytes, so escaping has to cover the
  // whole path and not just its final name.
  ASSERT_EQ(::symlink(root.at("real").c_str(), joinPath({parent, "linked"}).c_str()), 0);
  ReadyResult answer = runtimeSetReadyLocked(joinPath({parent, "linked"}), kBinary, testing::verifyByContent);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), kUnsafeCacheDirectoryMessage + shown + "/linked");

  // The second refusal comes from the check of the transactions: the version directory itself is
  // fine, but a plain file has the name of a transaction. That message has to escape the path as
  // well.
  const std::string dir = joinPath({parent, "0.8.1"});
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  testing::writeFile(joinPath({dir, testing::backupName('1')}), "");
  answer = runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), kUnsafeBackupMessage + shown + "/0.8.1/" + testing::backupName('1'));
}

// States that only a person can resolve: the launch and a publication both
// fail with the exact message, and nothing on disk changes (names, modes,
// link counts, digests; the lock is gone again too).
TEST(ReadinessTest, StatesThatNeedAPersonFailAndChangeNothing) {
  using Build = std::function<std::string(const std::string& dir)>;  // returns the expected message
  // Path of the transaction with this digit. The cases that need it capture it by reference, which
  // works because the table and the loop below share its scope.
  const auto backup = [](const std::string& dir, char digit) { return joinPath({dir, testing::backupName(digit)}); };
  // Build makes the state and also returns the message, since several messages contain a path that
  // is known only once the temporary directory exists.
  struct Case {
    const char* name;
    Build build;
  } cases[] = {
      {"two pending transactions",
       [](const std::string& dir) {
         // No binary is present, so either transaction could be rolled back if it were alone.
         // Together they leave open which saved binary is the right one.
         testing::makeBackup(dir, {'1', false, false, goodBinary("a")});
         testing::makeBackup(dir, {'2', true, false, goodBinary("b")});
         return std::string(multiplePendingBackupsMessage);
       }},
      {"open transaction conflicting with the present binary",
       [](const std::string& dir) {
         // This binary is rejected and differs from the one saved by the open transaction, so
         // putting the old one back would destroy content of unknown origin.
         testing::writeFile(joinPath({dir, kBinary}), badBinary("someone else's"), 0755);
         testing::makeBackup(dir, {'1', false, false, goodBinary("old")});
         return kBackupConflictMessage + std::string(kBinary);
       }},
      {"a regular file under a transaction name, after a cleanup-only one",
       [&](const std::string& dir) {
         // The first transaction only waits for its clean-up and could be finished. It must still
         // be there afterwards, so the bad entry under digit 2 has to be found before anything is
         // removed.
         testing::makeBackup(dir, {'1', true, true, goodBinary("x")});
         testing::writeFile(backup(dir, '2'), "");
         return kUnsafeBackupMessage + backup(dir, '2');
       }},
      {"a symbolic link under a transaction name",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         // The moved directory is a proper transaction, which leaves the link at its old name as
         // the one thing to refuse.
         EXPECT_EQ(::rename(backup(dir, '1').c_str(), joinPath({dir, "moved"}).c_str()), 0);
         EXPECT_EQ(::symlink(joinPath({dir, "moved"}).c_str(), backup(dir, '1').c_str()), 0);
         return kUnsafeBackupMessage + backup(dir, '1');
       }},
      {"a stray file in a transaction",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         testing::writeFile(joinPath({backup(dir, '1'), "README"}), "");
         return kUnsafeBackupMemberMessage + joinPath({backup(dir, '1'), "README"});
       }},
      {"a hard-linked member",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', false, true, goodBinary("old")});
         // The second name lies outside the transaction but raises the member's link count to two.
         // The message names the member and not the other link.
         EXPECT_EQ(::link(joinPath({backup(dir, '1'), kBinary}).c_str(), joinPath({dir, "other"}).c_str()), 0);
         return kUnsafeBackupMemberMessage + joinPath({backup(dir, '1'), kBinary});
       }},
      {"a marker with content",
       [&](const std::string& dir) {
         testing::makeBackup(dir, {'1', false, false, goodBinary("old")});
         // A marker has to be empty. With these nine bytes in it the transaction is neither
         // treated as open nor cleaned up, and the error names the marker file.
         testing::writeFile(joinPath({backup(dir, '1'), runtimeBackupCleanupMarker}), "not empty", 0600);
         return kUnsafeBackupMarkerMessage + joinPath({backup(dir, '1'), runtimeBackupCleanupMarker});
       }},
      {"a binary that is a symbolic link, with a pending transaction",
       [](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         testing::writeFile(joinPath({dir, "elsewhere"}), goodBinary("linked"), 0755);
         // The saved and the linked binary both have good content, so the refusal rests on the
         // kind of file and not on the verifier.
         EXPECT_EQ(::symlink(joinPath({dir, "elsewhere"}).c_str(), joinPath({dir, kBinary}).c_str()), 0);
         return kUnsafeTargetMessage + joinPath({dir, kBinary});
       }},
      {"a binary with a second link, with a pending transaction",
       [](const std::string& dir) {
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
         testing::writeFile(joinPath({dir, kBinary}), goodBinary("new"), 0755);
         // Without this second link the state would simply be rolled forward, as in the last case
         // of the first test.
         EXPECT_EQ(::link(joinPath({dir, kBinary}).c_str(), joinPath({dir, "second"}).c_str()), 0);
         return kUnsafeTargetMessage + joinPath({dir, kBinary});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root holds both the source set and the version directory, so one listing shows a change
    // to either.
    ScopedTempDir root;
    const std::string dir = root.at("0.8.1");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.at("source").c_str(), 0755), 0);
    testing::writeFile(root.at("source/vantrel"), goodBinary("published"), 0755);
    const std::string message = c.build(dir);
    // Taken before any lock exists, so a lock file that stays behind would show up as a
    // difference.
    const std::string before = testing::treeListing(root.path());

    ReadyResult answer = runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent);
    EXPECT_FALSE(answer.ready);
    ASSERT_FALSE(answer.result.has_value());
    EXPECT_EQ(answer.result.error().message(), message);
    EXPECT_EQ(testing::treeListing(root.path()), before);

    // Publishing starts from the same state, as the comparison above has just confirmed. It must
    // stop with the same message before the good binary from source reaches the directory.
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
    // The verdict is passed on unchanged, so the set still counts as ready although the lock file
    // is gone.
    return testing::verifyByContent(path);
  };
  ReadyResult answer = runtimeSetReadyLocked(dir.path(), kBinary, verifier);
  // The failed release does not withdraw the verdict. A caller gets ready and an error side by
  // side and has to look at both.
  EXPECT_TRUE(answer.ready);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), lockOwnershipChangedMessage);
}

// Another process that holds the lock of `directory` until letGo(), then
// runs `atRelease` (with the lock still held; its result is the exit code)
// and releases.
class OtherHolder {
 public:
  OtherHolder(const std::string& directory, const std::function<int()>& atRelease) {
    int held[2];
    int done[2];
    if (::pipe(held) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(done[1]);
      auto lock = acquireRuntimeSetLock(directory);
      const char ok = lock ? 'y' : 'n';
      (void)!::write(held[1], &ok, 1);
      char byte;
      (void)!::read(done[0], &byte, 1);
      if (!lock) ::_exit(1);
      const int code = atRelease();
      // The parent judges by the directory's state and this code.
      ignoreError(releaseRuntimeSetLock(&*lock));
      ::_exit(code);
    }
    ::close(held[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 0;
    holding_ = ::read(held[0], &ok, 1) == 1 && ok == 'y';
    ::close(held[0]);
  }
  ~OtherHolder() {
    if (done_ >= 0) (void)letGo();
  }
  bool holding() const { return holding_; }
  /// Lets the holder go on and waits for its end; its exit code.
  int letGo() {
    ::close(std::exchange(done_, -1));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return testing::exitCodeOf(status);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool holding_ = false;
};

TEST(ReadinessTest, ALockHeldByAnotherProcessTimesOutAndChangesNothing) {
  ScopedTempDir dir;
  testing::writeFile(dir.at(kBinary), goodBinary("current"), 0755);
  testing::makeBackup(dir.path(), {'1', true, false, goodBinary("old")});
  OtherHolder holder(dir.path(), [] { return 0; });
  ASSERT_TRUE(holder.holding());
  const std::string before = testing::treeListing(dir.path());

  // The 45 s wait runs on a clock that every poll moves on by 5 s.
  int64_t now = platformWallClockMs();
  auto clock = testing::replaceHook(runtimeSetLockElapsedClock, [&]() { return now; });
  auto sleep = testing::replaceHook(runtimeSetLockSleep, [&](int64_t) { now += 5000; });
  ReadyResult answer = runtimeSetReadyLocked(dir.path(), kBinary, testing::verifyByContent);
  EXPECT_FALSE(answer.ready);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().message(), kLockTimedOutMessage);
  EXPECT_EQ(testing::treeListing(dir.path()), before);
  EXPECT_EQ(holder.letGo(), 0);
}

// While a launcher waits for the lock of an old version directory, another
// launcher's clean-up takes the lock and removes the directory. The waiter
// creates the directory again and goes on as on a cold start, but only
// once: a directory that vanishes again is the error.
TEST(ReadinessTest, AVersionDirectoryThatVanishesDuringTheWaitIsCreatedAgainOnce) {
  ScopedTempDir root;
  const std::string dir = root.at("0.7.0");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  testing::writeFile(joinPath({dir, kBinary}), goodBinary("current"), 0755);
  // The clean-up: holds the lock until let go, then empties the directory,
  // releases and removes it.
  OtherHolder cleanUp(dir, [&] { return ::unlink(joinPath({dir, kBinary}).c_str()) == 0 ? 0 : 2; });
  ASSERT_TRUE(cleanUp.holding());
  // At the first busy attempt the clean-up is let go and waited for, so the
  // directory is gone before the next attempt.
  int waits = 0;
  auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] {
    if (++waits != 1) return;
    EXPECT_EQ(cleanUp.letGo(), 0);
    EXPECT_EQ(::rmdir(dir.c_str()), 0);
  });
  ReadyResult answer = runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent);
  ASSERT_TRUE(answer.result.has_value()) << answer.result.error().message();
  EXPECT_FALSE(answer.ready);  // a cold start: the release is needed
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(testing::entryNames(dir).empty());

  // Vanishing at every attempt: the second time is the error.
  int claims = 0;
  auto claim = testing::replaceHook(runtimeSetLockClaimObserver, [&]() -> Status {
    ++claims;
    EXPECT_TRUE(platformRemoveAll(dir));
    return failErrno("open " + dir, ENOENT);
  });
  answer = runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_TRUE(answer.result.error().is(ENOENT)) << answer.result.error().message();
  EXPECT_EQ(claims, 2);
}

// What a readiness answer says, in one line a forked child can hand back.
// The claim's name carries a random token, which is left out.
std::string describe(const ReadyResult& answer, const std::string& dir) {
  std::string text = answer.ready ? "ready; " : "not ready; ";
  if (answer.result) return text + "no error";
  std::string message = answer.result.error().message();
  const std::string claim = joinPath({dir, runtimeSetLockFileName}) + ".claim-";
  // A message that opens the claim ending in a1b2 keeps its text, with a fixed placeholder instead
  // of a1b2. The rest is taken from the first colon followed by a space, so dir must not contain
  // that pair.
  if (message.starts_with("open " + claim)) message = "open " + claim + "<token>" + message.substr(message.find(": "));
  // The text alone does not prove that the errno is still reachable in the error, so a tag is
  // added only when is() finds it. Other causes get no tag.
  for (const int cause : {EROFS, EACCES}) {
    if (answer.result.error().is(cause)) message += cause == EROFS ? " [EROFS]" : " [EACCES]";
  }
  return text + message;
}

// On a read-only file system no launcher can take the lock or change the
// set, so the set is judged as it stands: a ready one is used, anything that
// would need a change fails with one line naming the directory, and the
// read-only error stays reachable as the cause.
TEST(ReadinessTest, AReadOnlyDirectoryIsJudgedWithoutTheLock) {
  using Build = std::function<void(const std::string& dir)>;
  // The expected line has the verdict, the message with the directory after it, and the tag which
  // shows that EROFS can still be found in the error.
  const std::string readOnly = "not ready; " + std::string(readOnlyRuntimeSetNotReadyMessage) + "DIR [EROFS]";
  struct Case {
    const char* name;
    Build build;
    std::string expected;  // DIR stands for the version directory
  } cases[] = {
      {"ready set",
       [](const std::string& dir) {
         testing::writeFile(joinPath({dir, kBinary}), goodBinary("x"), 0755);
       },
       "ready; no error"},
      {"no binary", [](const std::string&) {}, readOnly},
      {"rejected binary",
       [](const std::string& dir) {
         testing::writeFile(joinPath({dir, kBinary}), badBinary("x"), 0755);
       },
       readOnly},
      {"ready binary with a transaction to roll forward",
       [](const std::string& dir) {
         testing::writeFile(joinPath({dir, kBinary}), goodBinary("new"), 0755);
         // The binary is good, but rolling forward means removing the transaction, which is
         // impossible here, so the answer is not ready.
         testing::makeBackup(dir, {'1', true, false, goodBinary("old")});
       },
       readOnly},
      {"ready binary with a transaction awaiting its clean-up",
       [](const std::string& dir) {
         testing::writeFile(joinPath({dir, kBinary}), goodBinary("new"), 0755);
         // A transaction without a saved binary, already marked for clean-up, still counts as a
         // change to be made.
         testing::makeBackup(dir, {'1', true, true, std::nullopt});
       },
       readOnly},
      {"a file posing as a transaction: the refusal is unchanged",
       [](const std::string& dir) {
         testing::writeFile(joinPath({dir, kBinary}), goodBinary("x"), 0755);
         testing::writeFile(joinPath({dir, testing::backupName('1')}), "");
       },
       "not ready; " + kUnsafeBackupMessage + "DIR/" + testing::backupName('1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string dir = root.at("0.8.1");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.build(dir);
    const std::string before = testing::treeListing(root.path());
    // The state is built beforehand, since nothing can be added once the directory is read-only.
    // The answer comes back as text, so describe() runs together with the check.
    const auto run = testing::runWithReadOnlyDirectory(
        dir, [&]() { return describe(runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent), dir); });
    if (!run.ran) GTEST_SKIP() << run.reason;
    std::string expected = c.expected;
    // Only the first DIR is replaced, so a row may use it once. The row for the ready set has none
    // and stays as it is.
    if (const size_t at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir);
    EXPECT_EQ(run.answer, expected);
    EXPECT_EQ(testing::treeListing(root.path()), before);
  }
}

// Only a read-only file system lets the check go without the lock: a
// directory that this user may not write fails as it always has, at the
// claim, even with a ready set in it.
TEST(ReadinessTest, AnUnwritableDirectoryStillFailsAtTheLock) {
  ScopedTempDir root;
  const std::string dir = root.at("0.8.1");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  testing::writeFile(joinPath({dir, kBinary}), goodBinary("x"), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // Mode 0555 lets even the owner list and enter the directory but not create a file, so the good
  // binary stays visible while the lock cannot be claimed.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const auto run = testing::runAsNobody(
      [&]() { return describe(runtimeSetReadyLocked(dir, kBinary, testing::verifyByContent), dir); });
  if (!run.ran) GTEST_SKIP() << run.reason;
  EXPECT_EQ(run.answer, "not ready; open " + joinPath({dir, runtimeSetLockFileName}) +
                            ".claim-<token>: Permission denied [EACCES]");
  EXPECT_EQ(testing::entryNames(dir), std::vector<std::string>{kBinary});
}

}  // namespace
}  // namespace vantrel
