// The lock's timing with the real clock and real sleeps, end to end. Every
// other test replaces the clock; these two prove the constants themselves
// and run as CTest cases of their own, in parallel with the rest.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

int64_t elapsedMsSince(int64_t startNs) { return (platformMonotonicNs() - startNs) / 1000000; }

TEST(LockRealTimeTest, OwnerlessLockIsReclaimedOnceThirtySecondsOld) {
  ScopedTempDir dir;
  int waits = 0;
  auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] { ++waits; });
  const int64_t start = platformMonotonicNs();
  testing::writeFile(testing::lockPathIn(dir.path()), "", 0600);
  auto held = acquireRuntimeSetLock(dir.path());
  const int64_t elapsed = elapsedMsSince(start);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_GE(elapsed, 29950);
  EXPECT_LT(elapsed, 40000);
  // Polling every 25 ms: never more polls than 30 s allow, and many of them.
  EXPECT_LE(waits, 30000 / 25 + 1);
  EXPECT_GE(waits, 200);
  ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  EXPECT_TRUE(testing::namesIn(dir.path()).empty());
}

TEST(LockRealTimeTest, LockOfALiveHolderTimesOutAfterFortyFiveSeconds) {
  ScopedTempDir dir;
  testing::Signal holding;
  const pid_t holder = testing::forkUntilKilled(
      [&](const testing::Signal& reached) { testing::holdLockUntilKilled(dir.path(), reached); }, holding);
  ASSERT_TRUE(holding.await());
  int waits = 0;
  auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] { ++waits; });
  const int64_t start = platformMonotonicNs();
  auto held = acquireRuntimeSetLock(dir.path());
  const int64_t elapsed = elapsedMsSince(start);
  testing::killAndReap(holder);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), testing::kTimedOut);
  EXPECT_GE(elapsed, 45000);
  EXPECT_LT(elapsed, 55000);
  EXPECT_LE(waits, 45000 / 25 + 1);
  EXPECT_GE(waits, 300);
  EXPECT_EQ(testing::namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
}

}  // namespace
}  // namespace vantrel
