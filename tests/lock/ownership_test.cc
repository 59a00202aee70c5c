// A holder's ownership proof, lease refresh and release, and what each does
// once the lock has been lost.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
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

using testing::FakeLockTime;
using testing::namesIn;
using testing::ScopedTempDir;

// Puts a new file with `content` under `path` in one rename.
void replaceWith(const ScopedTempDir& dir, const std::string& path, const std::string& content) {
  // Both files exist until the rename, so the new one is certain to have another inode number,
  // even when the content is identical. At no moment is the path without a file.
  testing::writeFile(dir.at("new"), content, 0600);
  ASSERT_EQ(::rename(dir.at("new").c_str(), path.c_str()), 0);
}

// Gives 0 if the path cannot be examined, so two missing paths would compare equal. A symbolic
// link yields its own number and not that of its target.
ino_t inode(const std::string& path) {
  auto status = platformLstat(path);
  return status ? status->record().st_ino : 0;
}

// Each test starts as the holder of a fresh lock. Acquiring is a method of its own so that a test
// which has lost the lock can take it again in the same directory.
class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override { acquire(); }
  void acquire() {
    auto acquired = acquireRuntimeSetLock(dir.path());
    ASSERT_TRUE(acquired) << acquired.error().message();
    held = std::move(*acquired);
  }

  // Declared first because the lock path below is built from it during initialisation.
  ScopedTempDir dir;
  std::string lock = testing::lockPathIn(dir.path());
  runtimeSetLock held;
};

TEST_F(OwnershipTest, RefreshRenewsTheLeaseInPlace) {
  // Created after SetUp has acquired the lock, so it governs the refresh but not the lease written
  // at the start.
  FakeLockTime time;
  time.advance(10000);
  const ino_t before = inode(lock);
  ASSERT_TRUE(refreshRuntimeSetLock(&held));
  // The lease is counted from the time of the refresh and does not extend the old one. The token
  // stays the same, and the final true expects the record to carry its scope.
  EXPECT_EQ(testing::readFile(lock), testing::ownRecordLine(held.token, time.now() + 60000, true));
  // The same inode shows that the file was rewritten and not replaced. A replacement would cost
  // the holder its lock, as even a copy of its own record counts as lost.
  EXPECT_EQ(inode(lock), before);
  EXPECT_TRUE(assertRuntimeSetLockOwner(&held));
  ASSERT_TRUE(releaseRuntimeSetLock(&held));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(OwnershipTest, AReaderFindsTheHoldersRecordThroughoutItsRefreshes) {
  // A refresh writes the record over the old one in place: a contender that
  // reads the lock at any moment finds the holder's record, never an empty
  // or partial file that it could judge only by its age.
  const int64_t holder = ::getpid();
  // Used as a stop signal without any data: once the last write end is closed, poll reports the
  // read end as ready. The child closes its own copy of the write end, or it would keep the pipe
  // open and never stop.
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  testing::Signal reading;
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(stop[1]);
    reading.raise();
    for (bool readOnce = false;; readOnce = true) {
      auto owner = runtimeSetLockOwner(lock);
      // Compares with the PID taken before the fork, as getpid in the child would give the
      // reader's own. The child leaves through _exit so that it runs neither the rest of the tests
      // nor the removal of the shared directory.
      if (!owner || owner->PID != holder || owner->Token != held.token) ::_exit(1);
      pollfd done{stop[0], POLLIN, 0};
      // Code 2 means the stop arrived during the very first read, which proves nothing about
      // reading between refreshes. From the second read on, the reader ends with 0.
      if (::poll(&done, 1, 0) == 1) ::_exit(readOnce ? 0 : 2);
    }
  }
  ::close(stop[0]);
  // Waits until the reader is running, since the refreshes might otherwise be over before its
  // first read.
  const bool started = reading.await();
  bool refreshed = true;
  // Up to 200 refreshes, ending at the first that fails. If the reader did not start, the loop is
  // skipped and the check of started reports it.
  for (int i = 0; started && refreshed && i < 200; ++i) refreshed = refreshRuntimeSetLock(&held).has_value();
  ::close(stop[1]);  // before any assertion, so that the reader always ends
  int status = 0;
  // The child is collected ahead of the other checks, so that one of them failing does not leave
  // it behind.
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(started);
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
  ASSERT_TRUE(releaseRuntimeSetLock(&held));
}

// Whatever way the lock is lost, the three calls must give the same error and must not touch what
// now lies in the directory, as it may belong to someone else.
TEST(LostLockTest, IsReportedByEveryCallAndLeftAsItIs) {
  // Differs from this process in PID and token, so it reads as the record of another holder.
  const std::string foreign = testing::recordLine(::getpid() + 100000, testing::freshToken());
  struct Case {
    const char* name;
    std::function<void(const ScopedTempDir& dir, const std::string& lock)> lose;
  } cases[] = {
      {"lock file deleted", [](auto&, auto& lock) { ASSERT_EQ(::unlink(lock.c_str()), 0); }},
      {"replaced by another process's lock", [&](auto& dir, auto& lock) { replaceWith(dir, lock, foreign); }},
      {"replaced by a copy of its own record",
       [](auto& dir, auto& lock) { replaceWith(dir, lock, testing::readFile(lock)); }},
      {"record rewritten in place by another process",
       [&](auto&, auto& lock) { testing::writeFile(lock, foreign, 0600); }},
      {"record rewritten with another token",
       [](auto&, auto& lock) {
         // Keeps this process's PID, so the token alone has to reveal the change.
         testing::writeFile(lock, testing::recordLine(::getpid(), testing::freshToken()), 0600);
       }},
      {"record emptied", [](auto&, auto& lock) { testing::writeFile(lock, "", 0600); }},
      {"moved to another name",
       [](auto& dir, auto& lock) { ASSERT_EQ(::rename(lock.c_str(), dir.at("moved").c_str()), 0); }},
      {"replaced by a symbolic link to itself",
       [](auto& dir, auto& lock) {
         ASSERT_EQ(::rename(lock.c_str(), dir.at("moved").c_str()), 0);
         // Following the link would lead to the original file with the original record, so the
         // loss shows only if the name itself is examined.
         ASSERT_EQ(::symlink(dir.at("moved").c_str(), lock.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    auto acquired = acquireRuntimeSetLock(dir.path());
    ASSERT_TRUE(acquired);
    runtimeSetLock& lost = *acquired;
    c.lose(dir, lost.path);
    // Taken after the loss and before the first call, as the state that the three calls must
    // preserve.
    const std::string after = testing::treeListing(dir.path());

    auto asserted = assertRuntimeSetLockOwner(&lost);
    ASSERT_FALSE(asserted);
    EXPECT_EQ(asserted.error().message(), testing::kOwnershipChanged);
    auto refreshed = refreshRuntimeSetLock(&lost);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), testing::kOwnershipChanged);
    // A failed refresh leaves the descriptor to the holder. Only the release closes it, and it
    // does so even when it reports an error.
    EXPECT_TRUE(lost.file.isOpen());
    auto released = releaseRuntimeSetLock(&lost);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().message(), testing::kOwnershipChanged);
    EXPECT_FALSE(lost.file.isOpen());
    EXPECT_EQ(testing::treeListing(dir.path()), after);
  }
}

// A lock already released is treated like no lock at all. The error differs from the one for a
// lost lock, so a second release cannot be mistaken for interference from outside.
TEST_F(OwnershipTest, ReleasedLockIsMissingForEveryLaterCall) {
  ASSERT_TRUE(releaseRuntimeSetLock(&held));
  runtimeSetLock* const candidates[] = {&held, nullptr};
  for (runtimeSetLock* candidate : candidates) {
    SCOPED_TRACE(candidate ? "released lock" : "no lock");
    auto asserted = assertRuntimeSetLockOwner(candidate);
    ASSERT_FALSE(asserted);
    EXPECT_EQ(asserted.error().message(), testing::kMissing);
    auto refreshed = refreshRuntimeSetLock(candidate);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), testing::kMissing);
    auto released = releaseRuntimeSetLock(candidate);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().message(), testing::kMissing);
  }
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Between the release's last check and its rename, another process swaps
// the lock for a file of its own: the release moves that file by mistake
// and must put it back.
// A prober that goes by the record lock must never find a live holder's
// lock under the name without it: the release moves the file off the name
// while its descriptor, and with it the shared record lock, is still open.
TEST_F(OwnershipTest, ReleaseMovesTheFileOffTheNameBeforeItsRecordLockGoes) {
  ASSERT_TRUE(held.recordLocked) << "this file system keeps no record locks";
  const std::string released = lock + ".released-" + held.token;
  int seen = 0;
  auto observer = testing::replaceHook(runtimeSetLockReleaseObserver, [&] {
    ++seen;
    EXPECT_FALSE(testing::pathExists(lock)) << "the release observer ran before the rename";
    auto prober = platformOpen(released, O_RDONLY);
    ASSERT_TRUE(prober) << prober.error().message();
    EXPECT_EQ(platformRuntimeSetLockRecordLockState(*prober), RuntimeSetRecordLock::held)
        << "the holder's record lock was gone while the file could still be under the lock's name";
  });
  ASSERT_TRUE(releaseRuntimeSetLock(&held));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Between the release's last check and its rename, another process swaps
// the lock for a file of its own: the release moves that file by mistake
// and must put it back.
TEST_F(OwnershipTest, ReleaseLinksBackALockItMovedByMistake) {
  const std::string other = testing::recordLine(::getpid() + 100000, testing::freshToken());
  // The first pass uses the lock from SetUp. It ends by deleting the lock file, so the second pass
  // has to acquire again.
  for (bool nameRetaken : {false, true}) {
    SCOPED_TRACE(nameRetaken ? "name taken again before the restore" : "name free for the restore");
    if (nameRetaken) acquire();
    // Has to be built in each pass, since acquiring again brings a new token. The release moves
    // the lock to this name before its final check.
    const std::string released = lock + ".released-" + held.token;
    ino_t swapped = 0;
    int reads = 0;
    // Owner reads of a release: the assertion (1), the last check (2), the
    // released name (3). The swap happens after the second has opened the
    // record; before the third, yet another lock may take the name.
    auto observer = testing::replaceHook(runtimeSetLockOwnerReadObserver, [&] {
      ++reads;
      if (reads == 2) {
        replaceWith(dir, lock, other);
        swapped = inode(lock);
      }
      // Occupies the name while the moved file is waiting to go back. The restore must not
      // overwrite this third file.
      if (reads == 3 && nameRetaken) testing::writeFile(lock, "third", 0600);
    });
    auto result = releaseRuntimeSetLock(&held);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), testing::kOwnershipChanged);
    EXPECT_FALSE(held.file.isOpen());
    // With the name occupied, the moved file stays under the released name, so its owner's data is
    // not lost. With the name free it returns, and the released name disappears.
    if (nameRetaken) {
      EXPECT_EQ(testing::readFile(lock), "third");
      EXPECT_EQ(inode(released), swapped);
      EXPECT_EQ(namesIn(dir.path()),
                (std::vector<std::string>{testing::kLockName, testing::kLockName + ".released-" + held.token}));
      ASSERT_EQ(::unlink(released.c_str()), 0);
    } else {
      // The inode number shows that the very same file came back and not a copy of it.
      EXPECT_EQ(inode(lock), swapped);
      EXPECT_EQ(testing::readFile(lock), other);
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
    }
    // Clears the name for the next pass.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
  }
}

// The moved object is still the very file this process linked, but its
// record was rewritten after the last check: it is not this process's lock
// any more and goes back under the lock's name.
TEST_F(OwnershipTest, ReleaseKeepsAFileWhoseRecordChangedAfterTheLastCheck) {
  const std::string other = testing::recordLine(::getpid() + 100000, testing::freshToken());
  const ino_t ours = inode(lock);
  int reads = 0;
  auto observer = testing::replaceHook(runtimeSetLockOwnerReadObserver, [&] {
    // The third read looks at the released name, so the record is changed there, in the file
    // already moved. The inode number stays the same, and only the content can show that the lock
    // is no longer this process's.
    if (++reads == 3) testing::writeFile(lock + ".released-" + held.token, other, 0600);
  });
  auto result = releaseRuntimeSetLock(&held);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), testing::kOwnershipChanged);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  EXPECT_EQ(inode(lock), ours);
  EXPECT_EQ(testing::readFile(lock), other);
}

TEST_F(OwnershipTest, ReleaseRenameErrorIsPassedOnUnchanged) {
  const std::string released = lock + ".released-" + held.token;
  // A file cannot be renamed onto a directory, which makes the rename fail with EISDIR without any
  // change of permissions.
  ASSERT_EQ(::mkdir(released.c_str(), 0700), 0);
  testing::writeFile(released + "/occupant", "x", 0600);
  auto result = releaseRuntimeSetLock(&held);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "rename " + lock + " " + released + ": Is a directory");
  EXPECT_TRUE(result.error().is(EISDIR));
  EXPECT_FALSE(held.file.isOpen());
  // The failed rename has moved nothing: the lock still lies under its name with this holder's
  // record, although the descriptor is already closed.
  auto owner = runtimeSetLockOwner(lock);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Token, held.token);
}

// Goes through the four combinations of success and failure. The result is changed in place, and a
// successful release must leave it alone.
TEST(ReleaseErrorTest, JoinsTheReleaseErrorToTheOperationsResult) {
  const Status ok;
  const Status operationFailed = fail(Error::fromErrno("copy /v/x", ENOSPC).wrap("staging failed"));
  const Status releaseFailed = fail(Error::fromErrno("rename /v/.lock /v/.lock.released-t", EACCES));

  Status result = ok;
  attachRuntimeLockReleaseError(result, ok);
  EXPECT_TRUE(result);

  // With no earlier error to join, the release error becomes the result as it is, without a
  // prefix.
  result = ok;
  attachRuntimeLockReleaseError(result, releaseFailed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), releaseFailed.error().message());
  EXPECT_TRUE(result.error().is(EACCES));

  result = operationFailed;
  attachRuntimeLockReleaseError(result, ok);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), operationFailed.error().message());
  EXPECT_TRUE(result.error().is(ENOSPC));

  // When both fail, the texts are joined with the operation's first, but the errno value and the
  // cause come from the release: EACCES is found and ENOSPC is not.
  result = operationFailed;
  attachRuntimeLockReleaseError(result, releaseFailed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "staging failed: copy /v/x: No space left on device; runtime lock release failed: "
            "rename /v/.lock /v/.lock.released-t: Permission denied");
  EXPECT_TRUE(result.error().is(EACCES));
  EXPECT_FALSE(result.error().is(ENOSPC));  // the operation's error survives as text only
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), releaseFailed.error().message());
}

}  // namespace
}  // namespace vantrel
