// Reclaiming in two phases, with the race windows between its steps opened
// through the lock's hook points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::namesIn;
using testing::ScopedTempDir;

// No process with these numbers is needed: where a test reaches a liveness check, a replaced hook
// or FakeLiveness gives the answer, so the two values need only differ.
constexpr int64_t kDeadPid = 4000001;
constexpr int64_t kLivePid = 4000002;

// Each test starts with a lock file whose record names kDeadPid, and may then script the liveness
// answers or act at a chosen owner read. Comparing inodes with `original` tells a lock that was
// put back from a new file with the same name.
class ReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(lock, testing::recordLine(kDeadPid, testing::freshToken()), 0600);
    original = inode(lock);
  }

  // Liveness answers in order of probing; further probes repeat the last.
  void probesAnswer(std::vector<bool> alive) {
    // Needs at least one answer, because the index below is clamped to size() - 1. With {false,
    // true} the first probe says dead, the second alive, and a third or later one alive again.
    answers = std::move(alive);
    liveness.emplace(runtimeSetProcessAlive, [this](int64_t) {
      const bool answer = answers[std::min(probes, answers.size() - 1)];
      ++probes;
      return answer;
    });
  }
  // Runs `action` at the n-th owner read (1-based).
  void atOwnerRead(int n, std::function<void()> action) {
    // The count runs from the start of the test, not from this call. The action fires on equality,
    // so it runs once even when more reads follow.
    ownerRead.emplace(runtimeSetLockOwnerReadObserver, [this, n, action = std::move(action)] {
      if (++reads == n) action();
    });
  }
  // Puts a new file with `content` under `path` in one rename.
  void replace(const std::string& path, const std::string& content) {
    // Writing beside the lock and renaming over it means the name is never free in between and
    // ends up on another inode. Writing to `path` directly would keep the inode and test something
    // else.
    testing::writeFile(dir.at("new"), content, 0600);
    ASSERT_EQ(::rename(dir.at("new").c_str(), path.c_str()), 0);
  }
  // Yields 0 when the name is missing, which then fails a comparison with `original` instead of
  // ending the test.
  static ino_t inode(const std::string& path) {
    auto status = platformLstat(path);
    return status ? status->record().st_ino : 0;
  }
  // A count of 1 shows that no second name, such as a leftover reclaimed one, still points at the
  // file.
  static nlink_t links(const std::string& path) {
    auto status = platformLstat(path);
    return status ? status->record().st_nlink : 0;
  }

  // Members are initialised in this order: `lock` needs `dir`, and `reclaimed` needs both `lock`
  // and `token`.
  ScopedTempDir dir;
  std::string lock = testing::lockPathIn(dir.path());
  std::string token = testing::freshToken();
  // The name the object is moved to while it is being reclaimed. It is predictable here because
  // the test passes its own token, so tests can write to it or look for it.
  std::string reclaimed = lock + ".reclaimed-" + token;
  ino_t original = 0;
  std::vector<bool> answers;
  size_t probes = 0;
  int reads = 0;
  // The two hooks come last so that they are destroyed first. Their callbacks use the answers and
  // counters above, which must still exist as long as a callback can be called.
  std::optional<testing::ScopedHook<std::function<bool(int64_t)>>> liveness;
  std::optional<testing::ScopedHook<std::function<void()>>> ownerRead;
};

TEST_F(ReclaimTest, DeadOwnersLockIsMovedAsideAndRemoved) {
  probesAnswer({false});
  EXPECT_TRUE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_EQ(probes, 2u);  // decided once on the observation, once on the moved object
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(ReclaimTest, DirectoryFormIsRemovedRecursively) {
  // SetUp has left a regular file under the name, and mkdir would fail on it.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  // A nested directory with a file in it makes a plain rmdir, or a removal one level deep,
  // insufficient.
  ASSERT_EQ(::mkdir((lock + "/sub").c_str(), 0700), 0);
  testing::writeFile(lock + "/sub/file", "x", 0600);
  testing::writeFile(lock + "/owner.json", testing::recordLine(kDeadPid, testing::freshToken()), 0600);
  probesAnswer({false});
  EXPECT_TRUE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(ReclaimTest, VanishedLockMeansAttemptAgain) {
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  // True tells the caller to try for the lock again; it does not mean that this call removed
  // something.
  EXPECT_TRUE(runtimeSetTryReclaimLock(lock, token));
}

TEST_F(ReclaimTest, LiveOwnersLockIsNeitherLockedNorMoved) {
  probesAnswer({true});
  int lockCalls = 0;
  auto counted = testing::replaceHook(runtimeSetLockRecordLockCall, [&](int fd, int command, struct flock* l) {
    if (command == F_OFD_SETLK) ++lockCalls;
    return ::fcntl(fd, command, l);
  });
  EXPECT_FALSE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_EQ(lockCalls, 0);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  EXPECT_EQ(inode(lock), original);
}

// Each window in which another process may change the name, and what the
// contender must then do: nothing of another process's lock is removed.
TEST_F(ReclaimTest, LockReplacedOrRemovedInAnyWindowIsNeverRemovedByMistake) {
  // The single answer repeats, so even the replacement's record, which names kLivePid, counts as
  // dead. A refusal in these cases therefore cannot come from liveness; it has to come from
  // noticing that the object under the name has changed.
  probesAnswer({false});
  const std::string live = testing::recordLine(kLivePid, testing::freshToken());
  auto replaceLock = [&] { replace(lock, live); };
  auto removeLock = [&] { ASSERT_EQ(::unlink(lock.c_str()), 0); };
  struct Case {
    const char* name;
    // A factory rather than a hook: a hook stored here would be active as soon as the table is
    // built, together with those of the other cases.
    std::function<testing::ScopedHook<std::function<void()>>()> hook;
    bool attemptAgain;
    bool replacedLockUnderName;  // else the name is free
  } cases[] = {
      {"replaced between the observation and the capture",
       [&] { return testing::ScopedHook<std::function<void()>>(runtimeSetLockOwnerReadObserver, replaceLock); }, false,
       true},
      {"removed between the observation and the capture",
       [&] { return testing::ScopedHook<std::function<void()>>(runtimeSetLockOwnerReadObserver, removeLock); }, true,
       false},
      {"replaced while the capture holds it open",
       [&] { return testing::ScopedHook<std::function<void()>>(runtimeSetLockCaptureObserver, replaceLock); }, false,
       true},
      {"replaced between the capture and the rename",
       [&] { return testing::ScopedHook<std::function<void()>>(runtimeSetLockReclaimObserver, replaceLock); }, false,
       true},
      {"removed between the capture and the rename",
       [&] { return testing::ScopedHook<std::function<void()>>(runtimeSetLockReclaimObserver, removeLock); }, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a dead owner's lock of its own, since the previous round removed or
    // replaced the last one. The rename gives it the lock's name in one step.
    testing::writeFile(dir.at("fresh"), testing::recordLine(kDeadPid, testing::freshToken()), 0600);
    ASSERT_EQ(::rename(dir.at("fresh").c_str(), lock.c_str()), 0);
    {
      // The hook lives just for this call, so the checks below and the next round's setup run
      // without it.
      auto hook = c.hook();
      EXPECT_EQ(runtimeSetTryReclaimLock(lock, token), c.attemptAgain);
    }
    if (c.replacedLockUnderName) {
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
      // Content and link count together show that the other process's lock is intact: same record,
      // and no extra name left from a move that was undone.
      EXPECT_EQ(testing::readFile(lock), live);
      EXPECT_EQ(links(lock), 1u);
    } else {
      EXPECT_TRUE(namesIn(dir.path()).empty());
    }
    (void)::unlink(lock.c_str());
  }
}

TEST_F(ReclaimTest, OwnerAliveAtTheSecondCheckIsLinkedBack) {
  // The first answer lets the move go ahead, the second stops the removal. The result is false
  // because the lock is held after all.
  probesAnswer({false, true});
  EXPECT_FALSE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  EXPECT_EQ(inode(lock), original);  // a holder's descriptor matches the name again
  EXPECT_EQ(links(lock), 1u);
}

TEST_F(ReclaimTest, RecordOfALiveOwnerFoundAfterTheMoveIsLinkedBack) {
  // Answers depend on the pid in the record, not on the order of probing, so the outcome changes
  // only if the record is read again after the move.
  testing::FakeLiveness byPid({kDeadPid});
  const std::string live = testing::recordLine(kLivePid, testing::freshToken());
  // The second owner read is of the reclaimed name: the holder rewrote its
  // record in place just before the rename.
  atOwnerRead(2, [&] { testing::writeFile(reclaimed, live, 0600); });
  EXPECT_FALSE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  // The rewrite went into the same file, so the inode is still the original one while the content
  // is the live record.
  EXPECT_EQ(inode(lock), original);
  EXPECT_EQ(testing::readFile(lock), live);
}

TEST_F(ReclaimTest, DisplacedLockStaysAsideWhenTheNameWasTakenMeanwhile) {
  probesAnswer({false, true});
  const std::string third = testing::recordLine(kLivePid, testing::freshToken());
  // By the second read the object has been moved away and the lock's name is free, so this write
  // creates a third party's lock there.
  atOwnerRead(2, [&] { testing::writeFile(lock, third, 0600); });
  EXPECT_FALSE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{testing::kLockName, testing::kLockName + ".reclaimed-" + token}));
  // The newcomer's lock must not be overwritten by the restore. The displaced object is kept under
  // its reclaimed name instead of being deleted, because its owner was found alive.
  EXPECT_EQ(testing::readFile(lock), third);
  EXPECT_EQ(inode(reclaimed), original);
}

TEST_F(ReclaimTest, DirectoryFormIsNeverPutBack) {
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  testing::writeFile(lock + "/owner.json", testing::recordLine(kDeadPid, testing::freshToken()), 0600);
  // Same answers as for a file that is linked back, but a directory cannot be hard-linked. It
  // stays under the reclaimed name with its record, and the lock's name is left free.
  probesAnswer({false, true});
  EXPECT_FALSE(runtimeSetTryReclaimLock(lock, token));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName + ".reclaimed-" + token});
  EXPECT_TRUE(testing::pathExists(reclaimed + "/owner.json"));
}

TEST_F(ReclaimTest, RestoreLinksARegularFileBackOnlyIntoAFreeName) {
  // Plays the move by hand, so that the restore can be called alone with and without a status.
  ASSERT_EQ(::rename(lock.c_str(), reclaimed.c_str()), 0);
  auto moved = platformLstat(reclaimed);
  ASSERT_TRUE(moved);
  restoreDisplacedRuntimeSetLock(reclaimed, lock, FileStatus());  // no status: nothing is done
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName + ".reclaimed-" + token});
  restoreDisplacedRuntimeSetLock(reclaimed, lock, *moved);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  EXPECT_EQ(inode(lock), original);
}

// A contender judged the dead holder's file and was delayed before its
// rename; meanwhile another launcher reclaimed that file and linked a live
// lock of its own. The late contender must move nothing: the name no longer
// leads to the file it judged.
TEST_F(ReclaimTest, StaleCaptureNeverMovesTheLockThatTookTheNameMeanwhile) {
  testing::FakeLiveness byPid({kDeadPid});
  std::optional<runtimeSetLock> other;
  std::optional<testing::LeaveWatch> watch;
  bool delayed = false;
  auto observer = testing::replaceHook(runtimeSetLockReclaimObserver, [&] {
    if (std::exchange(delayed, true)) return;  // the other launcher's own reclaim runs through
    auto taken = acquireRuntimeSetLock(dir.path());
    ASSERT_TRUE(taken) << taken.error().message();
    other = std::move(*taken);
    watch.emplace(lock);
  });
  EXPECT_FALSE(runtimeSetTryReclaimLock(lock, token));
  ASSERT_TRUE(other);
  ASSERT_TRUE(watch->watching());
  // Put back at once or not, a live lock that left the name for a moment
  // let a third launcher take the name beside its holder.
  EXPECT_FALSE(watch->left()) << "the late contender moved the live lock off the name";
  EXPECT_TRUE(assertRuntimeSetLockOwner(&*other));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  EXPECT_TRUE(releaseRuntimeSetLock(&*other));
}

// What may stand in the way of the contender's exclusive record lock on the
// file it judged dead, and whether it then reclaims.
TEST_F(ReclaimTest, RecordLocksOfHoldersAndContendersKeepTheJudgedFileInPlace) {
  testing::FakeLiveness byPid({kDeadPid});
  struct Case {
    const char* name;
    std::function<bool(const File&)> take;  // takes a lock through another description
    bool reclaimed;
  } cases[] = {
      {"nothing in the way", [](const File&) { return true; }, true},
      {"a holder's shared lock (its PID gone, the description alive in another process)",
       [](const File& f) { return platformHoldRuntimeSetLockRecordLock(f).has_value(); }, false},
      {"another contender's exclusive lock",
       [](const File& f) { return platformTakeRuntimeSetLockExclusive(f) == RuntimeSetExclusiveLock::taken; }, false},
      {"another program's process-associated lock, which says nothing about the holder",
       [](const File& f) {
         struct flock l {};
         l.l_type = F_RDLCK;
         l.l_whence = SEEK_SET;
         return ::fcntl(f.fd(), F_SETLK, &l) == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir.at("fresh"), testing::recordLine(kDeadPid, testing::freshToken()), 0600);
    ASSERT_EQ(::rename(dir.at("fresh").c_str(), lock.c_str()), 0);
    const ino_t judged = inode(lock);
    {
      auto other = platformOpen(lock, O_RDWR);
      ASSERT_TRUE(other);
      ASSERT_TRUE(c.take(*other));
      EXPECT_EQ(runtimeSetTryReclaimLock(lock, token), c.reclaimed);
    }
    if (c.reclaimed) {
      EXPECT_TRUE(namesIn(dir.path()).empty());
    } else {
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
      EXPECT_EQ(inode(lock), judged);
      EXPECT_EQ(links(lock), 1u);
    }
    (void)::unlink(lock.c_str());
  }
}

// On a file system that gives a freed inode number to the next new file
// (ext4), the dead holder's file is removed and a live lock created while
// the contender is delayed before its rename: the live lock must not pass
// for the judged file.
TEST(ReclaimReusedInodeTest, ALiveLockOnTheDeadLocksInodeNumberIsNeverMoved) {
  ScopedTempDir dir;
  const auto run = testing::runOnFreshExt4(dir.path(), [&]() -> std::string {
    const std::string mounted = dir.path();
    // The file system must really give numbers again, or the test proves
    // nothing.
    testing::writeFile(mounted + "/probe-a", "", 0600);
    const ino_t first = testing::inodeOf(mounted + "/probe-a");
    ::unlink((mounted + "/probe-a").c_str());
    testing::writeFile(mounted + "/probe-b", "", 0600);
    const bool reuses = testing::inodeOf(mounted + "/probe-b") == first;
    ::unlink((mounted + "/probe-b").c_str());
    if (!reuses) return "skip: this ext4 does not give a freed inode number again";

    const std::string lock = testing::lockPathIn(mounted);
    testing::writeFile(lock, testing::recordLine(kDeadPid, testing::freshToken()), 0600);
    const ino_t dead = testing::inodeOf(lock);
    testing::FakeLiveness byPid({kDeadPid});
    std::optional<runtimeSetLock> other;
    std::optional<testing::LeaveWatch> watch;
    auto observer = testing::replaceHook(runtimeSetLockReclaimObserver, [&] {
      ::unlink(lock.c_str());
      auto taken = acquireRuntimeSetLock(mounted);
      if (taken) other = std::move(*taken);
      watch.emplace(lock);
    });
    const bool again = runtimeSetTryReclaimLock(lock, testing::freshToken());
    if (!other || !watch->watching()) return "the other launcher could not take the free lock";
    if (again) return "the contender reported a reclaim";
    if (watch->left()) return "the late contender moved the live lock off the name";
    if (!assertRuntimeSetLockOwner(&*other)) return "the late contender moved the live lock";
    // The held descriptor kept the dead file's inode in use, so the new
    // lock got another number.
    if (testing::inodeOf(lock) == dead) return "the new lock carries the dead lock's inode number";
    if (!releaseRuntimeSetLock(&*other)) return "the live lock could not be released";
    return "ok";
  });
  if (!run.ran) GTEST_SKIP() << run.reason;
  if (run.answer.starts_with("skip: ")) GTEST_SKIP() << run.answer.substr(6);
  EXPECT_EQ(run.answer, "ok");
}

// The decision itself: by the owner's process when the record is valid, by
// the object's age otherwise.
TEST(ReclaimDecisionTest, DeadOwnerOrThirtySecondsWithoutAValidOwner) {
  testing::FakeLockTime time;
  testing::FakeLiveness liveness({kDeadPid});
  // Builds a regular file's status modified `ageMs` before the fake clock's present. A
  // modification time of 12345 ms becomes 12 s and 345000000 ns; the milliseconds must survive, as
  // the cases at 29999 and 30000 differ by just one.
  auto aged = [&](int64_t ageMs) {
    struct stat record {};
    record.st_mode = S_IFREG | 0600;
    const int64_t modified = time.now() - ageMs;
    record.st_mtim.tv_sec = modified / 1000;
    record.st_mtim.tv_nsec = (modified % 1000) * 1000000;
    return FileStatus(record);
  };
  auto owner = [](int64_t pid) {
    runtimeSetLockOwnerRecord record;
    record.PID = pid;
    record.Token = "0123456789abcdef0123456789abcdef";
    record.LeaseExpires = 1;  // ran out long ago: plays no part
    return std::optional<runtimeSetLockOwnerRecord>(record);
  };
  const std::optional<runtimeSetLockOwnerRecord> none;
  struct Case {
    const char* name;
    FileStatus status;
    std::optional<runtimeSetLockOwnerRecord> owner;
    bool reclaimable;
  } cases[] = {
      {"dead owner, just modified", aged(0), owner(kDeadPid), true},
      {"live owner, untouched for an hour", aged(3600000), owner(kLivePid), false},
      {"live owner, just modified", aged(0), owner(kLivePid), false},
      {"no valid owner, 29.999 s old", aged(29999), none, false},
      {"no valid owner, 30 s old", aged(30000), none, true},
      {"no valid owner, an hour old", aged(3600000), none, true},
      {"no valid owner, modified in the future", aged(-1000), none, false},
      {"no valid owner, status without a record", FileStatus(), none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtimeSetOwnerReclaimable(c.status, c.owner), c.reclaimable) << c.name;
  }
}

}  // namespace
}  // namespace vantrel
