// The early wake-up of a waiting acquirer: its pause ends when the busy lock
// object leaves the lock's name, and nothing else ends it early. Real
// processes act on the lock while this one pauses with the real clock; the
// bounds are far from the pauses' lengths, so load cannot decide a case.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

int64_t elapsedMsSince(int64_t startNs) { return (platformMonotonicNs() - startNs) / 1000000; }

// Forks a child that runs `act` once `delayMs` have passed, while this
// process pauses on the lock for `pauseMs`; returns how long the pause took.
// The delay is there so that the act usually falls within the pause; every
// case gives the same outcome when it comes before the pause instead.
int64_t pauseWhile(RuntimeSetLockReleaseWatch& watch, const std::string& lock, int64_t pauseMs, int64_t delayMs,
                   const std::function<void()>& act) {
  const pid_t child = ::fork();
  if (child == 0) {
    platformSleepNs(delayMs * 1000000);
    act();
    ::_exit(0);
  }
  const int64_t start = platformMonotonicNs();
  watch.pause(lock, pauseMs);
  const int64_t elapsed = elapsedMsSince(start);
  int status = 0;
  ::waitpid(child, &status, 0);
  return elapsed;
}

int64_t pauseWhile(const std::string& lock, int64_t pauseMs, int64_t delayMs, const std::function<void()>& act) {
  RuntimeSetLockReleaseWatch watch;
  return pauseWhile(watch, lock, pauseMs, delayMs, act);
}

TEST(LockReleaseWatchTest, EndsThePauseOnceTheLockObjectLeavesTheName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const ScopedTempDir& dir)> act;
  } cases[] = {
      {"released: moved to a private name",
       [](auto& lock, auto&) { ::rename(lock.c_str(), (lock + ".released-x").c_str()); }},
      {"reclaimed and removed",
       [](auto& lock, auto&) {
         ::rename(lock.c_str(), (lock + ".reclaimed-x").c_str());
         ::unlink((lock + ".reclaimed-x").c_str());
       }},
      {"deleted", [](auto& lock, auto&) { ::unlink(lock.c_str()); }},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    testing::writeFile(lock, testing::recordLine(1, testing::freshToken()), 0600);
    const int64_t elapsed = pauseWhile(lock, 30000, 200, [&] { c.act(lock, dir); });
    EXPECT_LT(elapsed, 15000) << c.name;
  }
}

TEST(LockReleaseWatchTest, KeepsEndingPausesEarlyAfterEarlyAttemptsLost) {
  // Each pause after one that ended early counts as a lost attempt and
  // spreads the next wake-up wider; a name that stays free still ends the
  // pause well before its end.
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  RuntimeSetLockReleaseWatch watch;
  for (int round = 0; round < 8; ++round) {
    testing::writeFile(lock, testing::recordLine(1, testing::freshToken()), 0600);
    const int64_t elapsed = pauseWhile(watch, lock, 30000, 100, [&] { ::unlink(lock.c_str()); });
    EXPECT_LT(elapsed, 15000) << "round " << round;
  }
}

TEST(LockReleaseWatchTest, ReturnsAtOnceWhenTheNameIsFree) {
  ScopedTempDir dir;
  RuntimeSetLockReleaseWatch watch;
  const int64_t start = platformMonotonicNs();
  watch.pause(testing::lockPathIn(dir.path()), 30000);
  EXPECT_LT(elapsedMsSince(start), 15000);
}

TEST(LockReleaseWatchTest, NothingButTheObjectLeavingEndsThePauseEarly) {
  // What a holder and other waiters do meanwhile: rewrite the record in
  // place, link and remove claims beside the lock, fail to link over it;
  // and a lock replaced in one step, which leaves the name taken.
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const ScopedTempDir& dir)> act;
  } cases[] = {
      {"the holder refreshes its record",
       [](auto& lock, auto&) {
         for (int i = 0; i < 20; ++i) {
           auto file = platformOpen(lock, O_RDWR);
           if (!file || !writeRuntimeSetLockRecord(*file, testing::freshToken())) ::_exit(1);
         }
       }},
      {"other waiters' claims come and go",
       [](auto& lock, auto& dir) {
         for (int i = 0; i < 20; ++i) {
           const std::string claim = lock + ".claim-" + std::to_string(i);
           testing::writeFile(claim, "", 0600);
           if (::link(claim.c_str(), lock.c_str()) == 0) ::_exit(1);  // the name is taken
           ::unlink(claim.c_str());
           testing::writeFile(dir.at("unrelated"), "x", 0644);
           ::unlink(dir.at("unrelated").c_str());
         }
       }},
      {"a second name is linked to the lock file and removed again",
       [](auto& lock, auto& dir) {
         ::link(lock.c_str(), dir.at("second").c_str());
         ::unlink(dir.at("second").c_str());
       }},
      {"the lock is replaced by another file",
       [](auto& lock, auto& dir) {
         testing::writeFile(dir.at("other"), testing::recordLine(1, testing::freshToken()), 0600);
         ::rename(dir.at("other").c_str(), lock.c_str());
       }},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    testing::writeFile(lock, testing::recordLine(1, testing::freshToken()), 0600);
    EXPECT_GE(pauseWhile(lock, 1000, 100, [&] { c.act(lock, dir); }), 1000) << c.name;
    EXPECT_TRUE(testing::pathExists(lock)) << c.name;
  }
}

TEST(LockReleaseWatchTest, WithoutInotifyItSleepsThePause) {
  // A user at the limit of open descriptors (or of inotify instances) still
  // waits the poll interval between attempts, never spins.
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  testing::writeFile(lock, "", 0600);
  const testing::ChildEnd end = testing::runInChild([&] {
    // The lowest free descriptor becomes the limit: no new one can be opened.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0 || ::close(lowestFree) != 0) return 2;
    const rlimit none{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0 || ::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) return 2;
    RuntimeSetLockReleaseWatch watch;
    for (int i = 0; i < 3; ++i) {
      const int64_t start = platformMonotonicNs();
      watch.pause(lock, 100);
      if (elapsedMsSince(start) < 100) return 1;
    }
    return 0;
  });
  EXPECT_EQ(end.code, 0);
}

TEST(LockReleaseWatchTest, AWaitingAcquisitionLeavesNoDescriptorButTheLocks) {
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  // The holder releases the lock once this process has found it busy.
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  testing::Signal holding;
  const pid_t holder = testing::forkUntilKilled(
      [&](const testing::Signal& reached) {
        ::close(release[1]);
        auto held = acquireRuntimeSetLock(dir.path());
        if (!held) return;
        reached.raise();
        char told;
        (void)!::read(release[0], &told, 1);
        (void)releaseRuntimeSetLock(&*held);
        for (;;) ::pause();
      },
      holding);
  ::close(release[0]);
  ASSERT_TRUE(holding.await());
  const std::vector<int> before = platformOpenDescriptors();
  int waits = 0;
  auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] {
    if (++waits == 1) (void)!::write(release[1], "x", 1);
  });
  auto held = acquireRuntimeSetLock(dir.path());
  ::close(release[1]);
  testing::killAndReap(holder);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_GT(waits, 0);
  std::vector<int> expected = before;
  std::erase(expected, release[1]);
  expected.push_back(held->file.fd());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(platformOpenDescriptors(), expected);
  ASSERT_TRUE(releaseRuntimeSetLock(&*held));
}

// Runs `wait` in a forked process that installs the interrupt handlers and
// says when it is about to wait; SIGINT is sent then. Whether the signal
// comes just before the wait or during it, the wait must end early; returns
// the child's exit code (0 when it did).
int interruptedDuring(const std::function<bool(const testing::Signal& waiting)>& wait) {
  testing::Signal waiting;
  const pid_t child = ::fork();
  if (child == 0) {
    platformInstallInterruptHandlers();
    const int64_t start = platformMonotonicNs();
    const bool ended = wait(waiting);
    ::_exit(ended && elapsedMsSince(start) < 15000 ? 0 : 1);
  }
  if (!waiting.await()) return -1;
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockReleaseWatchTest, AnInterruptEndsTheWaitAtOnce) {
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  // Held by this (live) test process, so that no waiter may reclaim it.
  testing::writeFile(lock, testing::recordLine(::getpid(), testing::freshToken()), 0600);
  EXPECT_EQ(interruptedDuring([&](const testing::Signal& waiting) {
              RuntimeSetLockReleaseWatch watch;
              waiting.raise();
              watch.pause(lock, 30000);
              return interruptSignal() == SIGINT;
            }),
            0)
      << "the pause";
  EXPECT_EQ(interruptedDuring([&](const testing::Signal& waiting) {
              bool told = false;
              auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] {
                if (!std::exchange(told, true)) waiting.raise();
              });
              auto held = acquireRuntimeSetLock(dir.path());
              return !held && isInterruption(held.error());
            }),
            0)
      << "the acquisition";
  EXPECT_EQ(testing::namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
}

}  // namespace
}  // namespace vantrel
