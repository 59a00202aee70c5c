// Whether a lock's holder is alive, wherever its PID was written: in this
// PID namespace and boot, in another container of this kernel, in an
// earlier boot, or with no record locks to ask.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "lock/wait_notice.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/pid_namespace.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::FakeLockTime;
using testing::ScopedTempDir;
using testing::setModifiedMs;

// Checks the verdict on whether a lock's holder still lives, first as a pure function and then
// through real acquisitions. The early tables feed made-up owner records, record lock states and
// file times to runtimeSetOwnerAlive or to the descriptor-based judgement, with a fake clock and
// mostly invented PIDs. The later tests leave a lock file behind, or fork holders into this or
// another PID namespace, and watch whether acquireRuntimeSetLock waits, reclaims or times out.
// Hooks replace the fcntl call and observe waits; they are process-wide state, so each is
// installed through a scoped object that lives no longer than its case.
constexpr int64_t kDeadPid = 4000001;
constexpr int64_t kLivePid = 4000002;
// Differs from this machine's boot ID while earlierBoot keeps the current pidns, so a record built
// from it counts as written elsewhere on the strength of the boot alone.
const std::string kOtherBoot = "00000000-1111-2222-3333-444444444444";

// A scope that matches this process in both boot and namespace, the one combination in which the
// recorded PID can be looked up here. The argument fills the lock= field: "ofd" says that the
// holder keeps a record lock, "lease" that it relies on its lease.
std::string ours(const char* lock) {
  return "boot=" + testing::thisBootId() + ";pidns=" + testing::thisPidNamespace() + ";lock=" + lock;
}
std::string otherNamespace(const char* lock) { return "boot=" + testing::thisBootId() + ";pidns=4:1;lock=" + lock; }
std::string earlierBoot(const char* lock) {
  return "boot=" + kOtherBoot + ";pidns=" + testing::thisPidNamespace() + ";lock=" + lock;
}

using RecordLockCall = std::function<int(int, int, struct flock*)>;

// A file system that keeps no record locks answers every fcntl lock call so.
int noRecordLocks(int, int, struct flock*) {
  // The errno matters as much as the -1: it marks the failure as "no lock support here", not as a
  // conflict with another holder. Judgement then has to fall back on the PID or the lease.
  errno = ENOLCK;
  return -1;
}

// The rows pair misleading evidence with the evidence that should count. Without a scope, or with
// this namespace's, the PID decides and both lease and record lock are ignored. Elsewhere the PID
// means nothing: with lock=ofd a held record lock means alive and a free one means gone, and the
// lease is asked only when the state is unknown. With any other kind of lock the lease decides,
// even if some record lock is held.
TEST(LockLivenessTest, DecidesByWhatMeansSomethingWhereTheRecordWasWritten) {
  FakeLockTime time;
  // Makes kDeadPid count as ended while kLivePid counts as running, so the result does not depend
  // on which processes this machine happens to have.
  testing::FakeLiveness liveness({kDeadPid});
  using enum RuntimeSetRecordLock;
  const struct {
    const char* name;
    int64_t pid;
    std::optional<std::string> scope;
    // Milliseconds added to the fake clock's time. The end is exclusive: a lease of 1 still runs,
    // while a lease of 0 ends right now and has already run out.
    int64_t leaseFromNow;
    RuntimeSetRecordLock recordLock;
    bool alive;
  } cases[] = {
      {"older launcher's record, PID alive", kLivePid, std::nullopt, -1, notHeld, true},
      {"older launcher's record, PID gone", kDeadPid, std::nullopt, 60000, held, false},
      {"this namespace, PID gone", kDeadPid, ours("ofd"), 60000, held, false},
      {"this namespace, PID alive, record lock held", kLivePid, ours("ofd"), -1, held, true},
      {"this namespace, PID alive but record lock free", kLivePid, ours("ofd"), 60000, notHeld, true},
      {"this namespace, PID alive, no answer from the file system", kLivePid, ours("ofd"), -1, unknown, true},
      {"this namespace, holder keeps no record lock", kLivePid, ours("lease"), -1, notHeld, true},
      {"another namespace, record lock held, PID gone here", kDeadPid, otherNamespace("ofd"), -1, held, true},
      {"another namespace, record lock free, PID alive here", kLivePid, otherNamespace("ofd"), 60000, notHeld, false},
      {"earlier boot, record lock free", kLivePid, earlierBoot("ofd"), 60000, notHeld, false},
      {"earlier boot, no answer, lease running", kDeadPid, earlierBoot("ofd"), 1, unknown, true},
      {"earlier boot, no answer, lease ran out", kLivePid, earlierBoot("ofd"), 0, unknown, false},
      {"elsewhere without a record lock, lease running", kDeadPid, earlierBoot("lease"), 1, notHeld, true},
      {"elsewhere without a record lock, lease ran out", kLivePid, earlierBoot("lease"), -1, held, false},
      {"scope naming no place, record lock held", kDeadPid, "lock=ofd", -1, held, true},
      {"scope naming no place, record lock free", kLivePid, "lock=ofd", 60000, notHeld, false},
      {"unknown kind of lock, lease ran out", kLivePid, earlierBoot("flock"), -1, held, false},
  };
  for (const auto& c : cases) {
    // The file counts as modified at this very moment, so the limit on a lease's age, tested
    // separately below, cannot influence these rows.
    runtimeSetLockOwnerRecord owner{c.pid, testing::freshToken(), time.now() + c.leaseFromNow, c.scope};
    EXPECT_EQ(runtimeSetOwnerAlive(owner, c.recordLock, testing::statusModifiedAt(time.now())), c.alive) << c.name;
  }
}

// A holder judged by its lease renews it by rewriting the lock file, so a
// lease counts only while the file was modified less than one lease period
// ago, however far ahead the lease was written (a holder whose clock runs
// fast writes one ten minutes ahead).
TEST(LockLivenessTest, ALeaseCountsAtMostOneLeasePeriodAfterTheLastRenewal) {
  FakeLockTime time;
  const struct {
    const char* name;
    int64_t leaseFromNow;
    // Milliseconds before now; a negative value puts the modification in the future. The last
    // row's 300 years are about 9.46e12 ms, which as nanoseconds (9.46e18) would exceed int64_t's
    // 9.22e18, so the age has to be worked out without such an overflow. The row expects a future
    // time to count as recent.
    int64_t modifiedAgo;
    bool alive;
  } cases[] = {
      {"lease running, renewed just now", 60000, 0, true},
      {"lease 600 s ahead, renewed 59.999 s ago", 600000, 59999, true},
      {"lease 600 s ahead, renewed 60 s ago", 600000, 60000, false},
      {"lease 600 s ahead, renewed an hour ago", 600000, 3600000, false},
      {"lease ran out, renewed just now", 0, 0, false},
      {"lease 600 s ahead, modified in the far future", 600000, -int64_t{3600000} * 24 * 365 * 300, true},
  };
  for (const auto& c : cases) {
    // The scope is another boot's with lock=lease, so neither the dead PID nor the record lock has
    // a say and only lease and file time are compared. With a lease 600 s ahead, an age of 59999
    // ms is alive and 60000 ms is not, which fixes the period at 60 s.
    runtimeSetLockOwnerRecord owner{kDeadPid, testing::freshToken(), time.now() + c.leaseFromNow, earlierBoot("lease")};
    EXPECT_EQ(runtimeSetOwnerAlive(owner, RuntimeSetRecordLock::notHeld,
                                   testing::statusModifiedAt(time.now() - c.modifiedAgo)),
              c.alive)
        << c.name;
  }
  // Without a file status the time of the last renewal is unknown, so even a lease with ten
  // minutes left does not keep the holder alive.
  runtimeSetLockOwnerRecord owner{kDeadPid, testing::freshToken(), time.now() + 600000, earlierBoot("lease")};
  EXPECT_FALSE(runtimeSetOwnerAlive(owner, RuntimeSetRecordLock::notHeld, FileStatus())) << "no status to bound it";
}

// The judgement other parts of the system make on a lock file they hold
// open: everything it rests on is read through that descriptor.
TEST(LockLivenessTest, ADescriptorsLockObjectIsJudgedOnWhatItReads) {
  FakeLockTime time;
  testing::FakeLiveness liveness({kDeadPid});
  const struct {
    const char* name;
    std::string record;
    int64_t modifiedAgo;
    // Stands for a living holder elsewhere: a second open of the same file carries the record lock
    // while the test judges through its own descriptor.
    bool heldByAnotherDescription;
    bool reclaimable;
  } cases[] = {
      {"dead holder here", testing::recordLine(kDeadPid, testing::freshToken(), time.now() + 60000, ours("ofd")), 0,
       false, true},
      {"live holder here", testing::recordLine(kLivePid, testing::freshToken(), time.now() + 60000, ours("ofd")), 0,
       false, false},
      {"holder elsewhere keeping its record lock",
       testing::recordLine(kLivePid, testing::freshToken(), time.now() - 1, otherNamespace("ofd")), 0, true, false},
      {"holder elsewhere whose record lock is gone",
       testing::recordLine(kLivePid, testing::freshToken(), time.now() + 60000, otherNamespace("ofd")), 0, false, true},
      {"lease far ahead, not renewed for a lease period",
       testing::recordLine(kLivePid, testing::freshToken(), time.now() + 600000, earlierBoot("lease")), 60000, false,
       true},
      {"no valid record, just written", "{", 0, false, false},
      {"no valid record, 30 s old", "{", 30000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    testing::writeFile(lock, c.record, 0600);
    // Has to follow the write, which sets the modification time itself. The age matters to the
    // last three rows: a lease that was not renewed for 60 s, and the unreadable record "{", which
    // is left alone when just written but may be reclaimed at 30 s.
    setModifiedMs(lock, time.now() - c.modifiedAgo);
    auto keeper = platformOpen(lock, O_RDONLY);
    ASSERT_TRUE(keeper);
    if (c.heldByAnotherDescription) {
      ASSERT_TRUE(platformHoldRuntimeSetLockRecordLock(*keeper));
    }
    // Needs an open of its own. Open-file-description locks conflict between descriptions, not
    // between descriptors, so a duplicate of the keeper would share its lock and see no conflict.
    auto judged = platformOpen(lock, O_RDONLY);
    ASSERT_TRUE(judged);
    // Whatever is under the name now, the descriptor's file is judged.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    EXPECT_EQ(runtimeSetLockObjectReclaimable(*judged), c.reclaimable);
  }
  // False is the cautious answer here: a lock that cannot be examined is not given up for
  // reclaiming.
  EXPECT_FALSE(runtimeSetLockObjectReclaimable(File())) << "no descriptor, no verdict";
}

// Launchers take open-file-description locks only; a process-associated
// lock (fcntl F_SETLK, lockf) on the lock file is another program's and
// says nothing about the holder.
TEST(LockLivenessTest, OnlyAnOpenFileDescriptionLockCountsAsTheHolders) {
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  testing::writeFile(lock, "", 0600);
  const struct {
    const char* name;
    // Runs in the forked process on its descriptor. The launcher's own lock is taken through a
    // duplicate and outlasts it, because such a lock belongs to the open file description, which
    // fd keeps open.
    std::function<bool(int fd)> take;
    RuntimeSetRecordLock seen;
  } cases[] = {
      {"no lock", [](int) { return true; }, RuntimeSetRecordLock::notHeld},
      {"a holder's shared lock",
       [](int fd) { return platformHoldRuntimeSetLockRecordLock(File(::dup(fd), "")).has_value(); },
       RuntimeSetRecordLock::held},
      {"another program's shared POSIX lock",
       [](int fd) {
         // Zero-initialised, so l_whence is SEEK_SET and start and length are 0, which locks the
         // whole file however long it grows. That includes this empty one.
         struct flock l {};
         l.l_type = F_RDLCK;
         return ::fcntl(fd, F_SETLK, &l) == 0;
       },
       RuntimeSetRecordLock::unknown},
      {"another program's exclusive lockf lock", [](int fd) { return ::lockf(fd, F_TLOCK, 0) == 0; },
       RuntimeSetRecordLock::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock is taken in another process, as another program would.
    testing::Signal taken;
    const pid_t other = testing::forkUntilKilled(
        [&](const testing::Signal& reached) {
          // Opened for writing as well, because lockf takes an exclusive lock and that needs a
          // writable descriptor.
          const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
          // Leaving before the signal is raised makes the await in the parent fail, so a lock that
          // could not be taken is not mistaken for a probe result.
          if (fd < 0 || !c.take(fd)) ::_exit(98);
          reached.raise();
          // The process has to stay: its end would close the descriptor and drop the lock before
          // the parent has probed it.
          for (;;) ::pause();
        },
        taken);
    ASSERT_TRUE(taken.await());
    auto prober = platformOpen(lock, O_RDONLY);
    ASSERT_TRUE(prober);
    EXPECT_EQ(platformRuntimeSetLockRecordLockState(*prober), c.seen);
    testing::killAndReap(other);
  }
}

// A PID is given again once its process has ended, and the number of an
// ended PID namespace to a new one: a dead holder's PID and namespace can
// then both name a live process here. The identity a holder wrote tells.
TEST(LockLivenessTest, APidThatNamesAnotherProcessNowIsNoHolder) {
  const auto identity = testing::processIdentityOf(::getpid());
  if (!identity) GTEST_SKIP() << "pidfds here are not on pidfs (Linux 6.9 and later), so a process has no identity";
  EXPECT_EQ(platformRuntimeSetLockProcessIdentity(::getpid()), identity);
  // The same identity has to appear in the scope that this process would write into its own lock
  // record; otherwise later launchers would have nothing to compare.
  EXPECT_NE(platformRuntimeSetLockPidScope().find(";pidfd=" + std::to_string(*identity)), std::string::npos)
      << platformRuntimeSetLockPidScope();

  // No fake liveness in this test: the PID is this process's own and really alive, so only the
  // identity can turn the verdict. One number higher means that the PID has passed to another
  // process. A missing identity or the malformed 12x leaves the decision to the PID.
  FakeLockTime time;
  const std::string here = "boot=" + testing::thisBootId() + ";pidns=" + testing::thisPidNamespace();
  const struct {
    const char* name;
    std::string scope;
    bool alive;
  } cases[] = {
      {"the identity of the process the PID names", here + ";pidfd=" + std::to_string(*identity) + ";lock=ofd", true},
      {"another process's identity", here + ";pidfd=" + std::to_string(*identity + 1) + ";lock=ofd", false},
      {"no identity written (an older launcher, an older kernel)", here + ";lock=ofd", true},
      {"an identity that is no number", here + ";pidfd=12x;lock=ofd", true},
  };
  for (const auto& c : cases) {
    // The record lock is free: for a holder here, only the PID and the
    // identity decide.
    runtimeSetLockOwnerRecord owner{::getpid(), testing::freshToken(), time.now() + 60000, c.scope};
    EXPECT_EQ(runtimeSetOwnerAlive(owner, RuntimeSetRecordLock::notHeld, testing::statusModifiedAt(time.now())),
              c.alive)
        << c.name;
  }
}

// The PID is printed in each case, but a number from another namespace or boot could send the user
// after the wrong process here, so the notice says so. A record without a scope is treated as
// written here.
TEST(LockLivenessTest, WaitNoticeSaysWhereTheHoldersPidBelongs) {
  const std::string token(32, 'a');
  const struct {
    std::optional<std::string> scope;
    const char* line;
  } cases[] = {
      {std::nullopt, "vantrel: waiting for another vantrel (pid 4242) to finish with the package cache...\n"},
      {ours("ofd"), "vantrel: waiting for another vantrel (pid 4242) to finish with the package cache...\n"},
      {otherNamespace("ofd"),
       "vantrel: waiting for another vantrel (pid 4242 in another PID namespace or boot) to finish with the "
       "package cache...\n"},
      {earlierBoot("lease"),
       "vantrel: waiting for another vantrel (pid 4242 in another PID namespace or boot) to finish with the "
       "package cache...\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeSetLockWaitNoticeLine(runtimeSetLockOwnerRecord{4242, token, 1, c.scope}), c.line);
  }
}

// A lock file left by someone else, met by a real acquisition on a clock that
// moves one second per pause.
TEST(LockLivenessTest, AcquisitionReclaimsExactlyTheLocksWhoseHolderIsGone) {
  testing::Sleeper live;
  testing::Sleeper ended;
  // Read while the sleeper still runs, so the number is at hand after the process has gone.
  const pid_t gone = ended.pid();
  ended.kill();
  enum RecordLockHolder { none, launcher, otherProgram };
  struct Case {
    const char* name;
    int64_t pid;
    std::optional<std::string> scope;
    int64_t leaseFromNow;
    RecordLockHolder recordLock;  // who else holds a lock on the file
    bool fileSystemAnswers;       // record locks exist here
    // Fake-clock time until the lock is obtained, set by whichever limit comes first. With a lease
    // 600 s ahead and the last renewal 50 s ago, the 60 s period leaves 10 s, hence 10000; with a
    // lease of 5000 and a fresh file, the lease ends first, hence 5000.
    int64_t acquiredAfterMs;      // -1: times out
    int64_t modifiedAgo = 0;      // of the lock file, when the acquisition starts
  } cases[] = {
      {"earlier boot's holder whose PID is alive now", live.pid(), earlierBoot("ofd"), 60000, none, true, 0},
      {"holder in another namespace, still holding", 1, otherNamespace("ofd"), -1, launcher, true, -1},
      {"earlier boot, no record locks here, lease running", live.pid(), earlierBoot("ofd"), 10000, none, false, 10000},
      {"earlier boot, no record locks here, lease ran out", live.pid(), earlierBoot("ofd"), -1, none, false, 0},
      {"holder elsewhere that kept no record lock, lease running", live.pid(), otherNamespace("lease"), 5000, none,
       true, 5000},
      {"holder elsewhere, lease 600 s ahead, renewed 50 s ago", live.pid(), earlierBoot("lease"), 600000, none, true,
       10000, 50000},
      {"holder elsewhere, another program's POSIX lock, lease ran out", live.pid(), otherNamespace("ofd"), -1,
       otherProgram, true, 0},
      {"holder elsewhere, another program's POSIX lock, lease running", live.pid(), otherNamespace("ofd"), 5000,
       otherProgram, true, 5000},
      {"this namespace, older launcher's record, PID alive", live.pid(), std::nullopt, 60000, none, true, -1},
      {"this namespace, older launcher's record, PID gone", gone, std::nullopt, 60000, none, true, 0},
      {"this namespace, PID alive but record lock free", live.pid(), ours("ofd"), 60000, none, true, -1},
      {"this namespace, no record locks here, PID alive", live.pid(), ours("ofd"), -1, none, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    // Each pause advances the clock by 1000 ms. It must exist before the record is written, since
    // both the lease and the file time are computed from it.
    FakeLockTime time(1000);
    testing::writeFile(lock, testing::recordLine(c.pid, testing::freshToken(), time.now() + c.leaseFromNow, c.scope),
                       0600);
    setModifiedMs(lock, time.now() - c.modifiedAgo);
    // Declared outside the if so that the descriptor, and with it the record lock, lasts through
    // the acquisition. Although it is held in this same process, it conflicts with the acquirer's
    // probe because that uses another open file description.
    std::optional<File> keeper;
    if (c.recordLock == launcher) {
      keeper = *platformOpen(lock, O_RDWR);
      ASSERT_TRUE(platformHoldRuntimeSetLockRecordLock(*keeper));
    }
    testing::Signal taken;
    pid_t otherProgramPid = -1;
    if (c.recordLock == otherProgram) {
      otherProgramPid = testing::forkUntilKilled(
          [&](const testing::Signal& reached) {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock l {};
            l.l_type = F_RDLCK;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &l) != 0) ::_exit(98);
            reached.raise();
            for (;;) ::pause();
          },
          taken);
      ASSERT_TRUE(taken.await());
    }
    // Ends the other program on each way out from here on, including the continue for rows that
    // time out. The check for a positive PID matters: the initial -1 means "every process that may
    // be signalled" to kill.
    struct Reap {
      pid_t pid;
      ~Reap() {
        if (pid > 0) testing::killAndReap(pid);
      }
    } reap{otherProgramPid};
    std::optional<testing::ScopedHook<RecordLockCall>> noLocks;
    // Installed after any keeper has its lock, and in force for both the acquisition and the
    // release below.
    if (!c.fileSystemAnswers) noLocks.emplace(runtimeSetLockRecordLockCall, noRecordLocks);

    auto held = acquireRuntimeSetLock(dir.path());
    if (c.acquiredAfterMs < 0) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), testing::kTimedOut);
      continue;
    }
    ASSERT_TRUE(held) << held.error().message();
    // Not before the lease ran out, and at the first attempt after.
    EXPECT_GE(time.elapsed(), c.acquiredAfterMs);
    // The clock moves in whole seconds, so the window leaves room for the attempt that follows the
    // expiry: a lease of 5000 has to be overcome from 5000 up to 6999 ms.
    EXPECT_LT(time.elapsed(), c.acquiredAfterMs + 2000);
    // Without record locks the acquisition still succeeds, but the result must say that no such
    // lock backs it.
    EXPECT_EQ(held->recordLocked, c.fileSystemAnswers);
    ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  }
}

TEST(LockLivenessTest, HolderKilledAndLeftUnreapedIsReclaimedAtOnce) {
  for (const bool fileSystemAnswers : {true, false}) {
    SCOPED_TRACE(fileSystemAnswers ? "with record locks" : "without record locks: the PID alone tells");
    ScopedTempDir dir;
    std::optional<testing::ScopedHook<RecordLockCall>> noLocks;
    // Set before the fork, so the child inherits the hook and the holder too takes its lock
    // without a record lock.
    if (!fileSystemAnswers) noLocks.emplace(runtimeSetLockRecordLockCall, noRecordLocks);
    testing::Signal holding;
    const pid_t holder = testing::forkUntilKilled(
        [&](const testing::Signal& reached) { testing::holdLockUntilKilled(dir.path(), reached); }, holding);
    ASSERT_TRUE(holding.await());
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    // Waits for the end without reaping: the holder stays a zombie, which
    // still answers signal 0.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);
    // Confirms the trap: a liveness check by signal 0 alone would take the zombie for a running
    // holder and wait for it.
    ASSERT_EQ(::kill(holder, 0), 0);

    int waits = 0;
    auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] { ++waits; });
    auto held = acquireRuntimeSetLock(dir.path());
    // Reaped only after the acquisition, which must meet the zombie, but before the assertion, so
    // that a failure does not leave it behind.
    testing::killAndReap(holder);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(waits, 0);
    ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  }
}

// A namespace's body: takes the lock at its first attempt and releases it.
int takeAtOnce(const std::string& directory) {
  // The count has to stay 0: a lock obtained after a pause would also succeed, but not at once.
  // Each failure has its own code (2 no lock, 3 waited, 4 release failed), because from a
  // namespace only an exit status comes back.
  int waits = 0;
  auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] { ++waits; });
  auto lock = acquireRuntimeSetLock(directory);
  if (!lock) return 2;
  if (waits != 0) return 3;
  return releaseRuntimeSetLock(&*lock) ? 0 : 4;
}

TEST(LockNamespaceTest, PidOneKilledWithItsNamespaceIsOvercomeAtOnceHereAndInASibling) {
  for (const bool fromSibling : {false, true}) {
    SCOPED_TRACE(fromSibling ? "from a sibling namespace, where PID 1 is the acquirer itself" : "from here");
    ScopedTempDir dir;
    testing::Signal holding;
    testing::PidNamespace holder([&] {
      testing::holdLockUntilKilled(dir.path(), holding);
      return 1;
    });
    if (!holder.started()) GTEST_SKIP() << holder.skipReason();
    ASSERT_TRUE(holding.await());
    auto owner = runtimeSetLockOwner(testing::lockPathIn(dir.path()));
    ASSERT_TRUE(owner);
    // The record carries the PID as the holder sees it. Here the number 1 names this namespace's
    // own first process, and in the sibling it names the acquirer, so a PID lookup would call the
    // dead holder alive in both cases.
    EXPECT_EQ(owner->PID, 1);
    // Ending PID 1 makes the kernel kill the whole namespace, and the closing descriptors free the
    // record lock, which shows the acquirer that the holder is gone.
    holder.kill();

    if (fromSibling) {
      testing::PidNamespace sibling([&] { return takeAtOnce(dir.path()); });
      // Asserted, not skipped: the first namespace has just started, so this machine can create
      // them.
      ASSERT_TRUE(sibling.started()) << sibling.skipReason();
      EXPECT_EQ(sibling.wait(), 0);
    } else {
      EXPECT_EQ(takeAtOnce(dir.path()), 0);
    }
    EXPECT_TRUE(testing::namesIn(dir.path()).empty());
  }
}

TEST(LockNamespaceTest, LiveHolderInAnotherNamespaceIsWaitedForAndBothSucceed) {
  const pid_t unused = testing::unusedPid();
  for (const bool pidNamesNothingHere : {false, true}) {
    SCOPED_TRACE(pidNamesNothingHere ? "its PID names no process here" : "its PID 1 names a live process here");
    ScopedTempDir dir;
    testing::Signal holding;
    testing::Signal release;  // raised by the test, awaited in the namespace
    // Runs in the namespace and holds the lock until the test allows the release. Its results 1 to
    // 3 tell the failing step apart in the exit status.
    auto work = [&] {
      auto lock = acquireRuntimeSetLock(dir.path());
      if (!lock) return 1;
      holding.raise();
      if (!release.await()) return 2;
      return releaseRuntimeSetLock(&*lock) ? 0 : 3;
    };
    testing::PidNamespace holder([&] {
      if (!pidNamesNothingHere) return work();
      std::string reason;
      // Makes the next fork receive a PID that names no process in the test's namespace. The code
      // 77 is set apart from work()'s results so that the test can skip where the PID cannot be
      // chosen.
      if (!testing::setNextPid(unused, reason)) return 77;
      const pid_t worker = ::fork();
      if (worker == 0) ::_exit(work());
      int status = 0;
      // The first process has to outlive the worker, since its own end would take the namespace
      // and the lock's holder with it. The wait is repeated when a signal interrupts it.
      while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    });
    if (!holder.started()) GTEST_SKIP() << holder.skipReason();
    if (!holding.await()) {
      if (holder.wait() == 77) GTEST_SKIP() << "cannot choose a PID in the new namespace (ns_last_pid)";
      FAIL() << "the holder never took the lock";
    }
    auto owner = runtimeSetLockOwner(testing::lockPathIn(dir.path()));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->PID, pidNamesNothingHere ? unused : 1);

    int waits = 0;
    auto observer = testing::replaceHook(runtimeSetLockWaitObserver, [&] {
      // The holder is told to let go only once the acquirer has begun to wait, which proves that
      // the acquirer met a held lock and respected it. Later waits must not raise the signal
      // again.
      if (++waits == 1) release.raise();
    });
    auto held = acquireRuntimeSetLock(dir.path());
    ASSERT_TRUE(held) << held.error().message();
    // At least one, not exactly one: the holder may need longer than the first pause to wake up
    // and release.
    EXPECT_GE(waits, 1);
    ASSERT_TRUE(releaseRuntimeSetLock(&*held));
    // The holder's release has to succeed too; status 3 would mean that it failed, as when the
    // acquirer had taken the lock away from a living holder.
    EXPECT_EQ(holder.wait(), 0) << "the holder lost its lock while it held it";
  }
}

}  // namespace
}  // namespace vantrel
