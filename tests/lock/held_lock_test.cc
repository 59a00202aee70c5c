// The guard of a held lock: one release on every way out, none after a
// move, and the release error joined to the operation's result.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lock/runtime_lock.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::namesIn;
using testing::ScopedTempDir;

HeldRuntimeSetLock acquireHeld(const std::string& directory) {
  auto acquired = acquireRuntimeSetLock(directory);
  EXPECT_TRUE(acquired) << acquired.error().message();
  if (!acquired) return {};
  return HeldRuntimeSetLock(std::move(*acquired));
}

// True when `directory`'s lock is held by this process under `token`.
bool lockedWith(const std::string& directory, const std::string& token) {
  auto owner = runtimeSetLockOwner(testing::lockPathIn(directory));
  return owner && owner->PID == ::getpid() && owner->Token == token;
}

TEST(HeldRuntimeSetLockTest, ReleasesOnEveryWayOut) {
  struct Case {
    const char* name;
    // Runs an operation that holds the lock of the directory and leaves by
    // its own way; returns the operation's result.
    std::function<Status(const std::string& directory)> operation;
  } cases[] = {
      {"early return with an error",
       [](const std::string& directory) -> Status {
         HeldRuntimeSetLock held = acquireHeld(directory);
         if (auto owned = assertRuntimeSetLockOwner(held.get()); !owned) return owned;
         return fail("operation failed");
       }},
      {"explicit release",
       [](const std::string& directory) -> Status {
         HeldRuntimeSetLock held = acquireHeld(directory);
         Status released = held.release();
         EXPECT_FALSE(held.held());
         return released;
       }},
      {"release joined to the result",
       [](const std::string& directory) -> Status {
         HeldRuntimeSetLock held = acquireHeld(directory);
         Status result = assertRuntimeSetLockOwner(held.get());
         held.releaseInto(result);
         EXPECT_FALSE(held.held());
         return result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    Status result = c.operation(dir.path());
    ignoreError(result);  // each case's own outcome is not what is tested
    EXPECT_TRUE(namesIn(dir.path()).empty());
    // The name is free at once: a new acquisition needs no reclaim or wait.
    HeldRuntimeSetLock again = acquireHeld(dir.path());
    EXPECT_TRUE(again.held());
  }
}

// After the one release another holder takes the lock; nothing the first
// guard does afterwards may touch or report on that lock.
TEST(HeldRuntimeSetLockTest, ReleasesExactlyOnce) {
  ScopedTempDir dir;
  std::optional<HeldRuntimeSetLock> first(acquireHeld(dir.path()));
  ASSERT_TRUE(first->held());
  ASSERT_TRUE(first->release());

  auto second = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(first->release());  // nothing left to release: success, not a missing lock
  Status result;
  first->releaseInto(result);
  EXPECT_TRUE(result);
  first.reset();
  EXPECT_TRUE(lockedWith(dir.path(), second->token));
  EXPECT_TRUE(assertRuntimeSetLockOwner(&*second));
  ASSERT_TRUE(releaseRuntimeSetLock(&*second));
}

TEST(HeldRuntimeSetLockTest, MovedFromGuardReleasesNothing) {
  ScopedTempDir dir;
  std::optional<HeldRuntimeSetLock> from(acquireHeld(dir.path()));
  const std::string token = from->get()->token;
  HeldRuntimeSetLock to(std::move(*from));
  EXPECT_FALSE(from->held());
  EXPECT_TRUE(from->release());
  from.reset();
  EXPECT_TRUE(to.held());
  EXPECT_TRUE(lockedWith(dir.path(), token));
  EXPECT_TRUE(assertRuntimeSetLockOwner(to.get()));
  ASSERT_TRUE(to.release());
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(HeldRuntimeSetLockTest, MoveAssignmentReleasesTheLockItReplaces) {
  ScopedTempDir replacedDir;
  ScopedTempDir keptDir;
  HeldRuntimeSetLock target = acquireHeld(replacedDir.path());
  HeldRuntimeSetLock source = acquireHeld(keptDir.path());
  const std::string keptToken = source.get()->token;

  target = std::move(source);
  EXPECT_TRUE(namesIn(replacedDir.path()).empty());
  EXPECT_FALSE(source.held());
  EXPECT_TRUE(target.held());
  EXPECT_TRUE(lockedWith(keptDir.path(), keptToken));

  target = HeldRuntimeSetLock();
  EXPECT_FALSE(target.held());
  EXPECT_TRUE(namesIn(keptDir.path()).empty());
}

// The release fails with a system error: the guard joins it to the
// operation's result exactly as attachRuntimeLockReleaseError does, and the
// release's errno stays reachable.
TEST(HeldRuntimeSetLockTest, JoinsTheReleaseErrorToTheResult) {
  const Status ok;
  const Status operationFailed = fail("operation failed");
  for (const Status& outcome : {ok, operationFailed}) {
    SCOPED_TRACE(outcome ? "operation succeeded" : "operation failed");
    ScopedTempDir dir;
    HeldRuntimeSetLock held = acquireHeld(dir.path());
    const std::string lock = testing::lockPathIn(dir.path());
    const std::string released = lock + ".released-" + held.get()->token;
    // A directory in the way of the release's rename.
    ASSERT_EQ(::mkdir(released.c_str(), 0700), 0);
    testing::writeFile(released + "/occupant", "x", 0600);
    const std::string releaseMessage = "rename " + lock + " " + released + ": Is a directory";

    Status result = outcome;
    held.releaseInto(result);
    EXPECT_FALSE(held.held());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              outcome ? releaseMessage : "operation failed; runtime lock release failed: " + releaseMessage);
    EXPECT_TRUE(result.error().is(EISDIR));
    ASSERT_EQ(::unlink(lock.c_str()), 0);  // the lock that the failed release left behind
  }
}

}  // namespace
}  // namespace vantrel
