/*
 * Exercises the runtime-set lock on temporary directories, from a single process and between
 * forked ones. An acquisition writes its owner record to a privately named claim, links that to
 * the lock name and reads the owner back; a release or a reclaim first renames the lock to another
 * private name. Replaceable hooks let a test stop or disturb the protocol at one of these points,
 * and FakeLockTime stands in for the clock and the sleeps so that waits can be counted exactly.
 * The directory listing at the end of a test shows whether a path left names behind.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "lock/wait_notice.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::FakeLockTime;
using testing::namesIn;
using testing::ScopedTempDir;

class AcquireTest : public ::testing::Test {
 protected:
  ScopedTempDir dir;
  // Members are initialized in declaration order, so dir has to stay above this one: the path is
  // built from it.
  std::string lock = testing::lockPathIn(dir.path());
};

TEST_F(AcquireTest, TakesAFreeLockAndReleaseLeavesNothing) {
  FakeLockTime time;
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->path, lock);
  EXPECT_EQ(held->token.size(), 32u);
  // No character outside the set means that the whole token is lowercase hex. Together with the
  // length of 32, this is the form that transient lock names must carry as well.
  EXPECT_EQ(held->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(held->file.isOpen());
  EXPECT_EQ(time.waits(), 0);

  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  // The lease ends exactly 60000 ms after the fake clock's reading. With the real clock, the time
  // between the acquisition and this line could make the comparison miss.
  EXPECT_EQ(testing::readFile(lock), testing::ownRecordLine(held->token, time.now() + 60000, true));
  auto status = platformLstat(lock);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->isRegular());
  EXPECT_EQ(status->permissionBits(), 0600u);
  // The lock name comes from a hard link to the claim, so a count of one shows that the claim's
  // own name has been removed again.
  EXPECT_TRUE(platformRuntimeSetFileLinkCountOne(*status));
  EXPECT_TRUE(assertRuntimeSetLockOwner(&*held));

  ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  EXPECT_FALSE(held->file.isOpen());
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(AcquireTest, EveryAcquisitionDrawsItsOwnToken) {
  auto first = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(first);
  // Copied before the release, so that the comparison does not depend on what the release leaves
  // in the handle. The release itself must come before the second acquisition, which would
  // otherwise wait for this process.
  const std::string firstToken = first->token;
  ASSERT_TRUE(releaseRuntimeSetLock(&*first));
  auto second = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, firstToken);
  ASSERT_TRUE(releaseRuntimeSetLock(&*second));
}

TEST_F(AcquireTest, MissingDirectoryGivesTheClaimsOpenErrorUnchanged) {
  auto held = acquireRuntimeSetLock(dir.at("missing"));
  ASSERT_FALSE(held);
  const std::string& message = held.error().message();
  // The claim is the first thing created in the directory, so its open reports the missing path.
  // Its name ends in a random token, which is why only the start and the end of the message are
  // compared.
  EXPECT_TRUE(message.starts_with("open " + dir.at("missing/") + testing::kLockName + ".claim-")) << message;
  EXPECT_TRUE(message.ends_with(": No such file or directory")) << message;
  EXPECT_TRUE(held.error().is(ENOENT));
}

TEST_F(AcquireTest, ClaimObserverSeesTheWrittenClaimAndItsErrorAbortsTheAttempt) {
  FakeLockTime time;
  std::vector<std::string> seen;
  std::string content;
  auto observer = testing::replaceHook(runtimeSetLockClaimObserver, [&]() -> Status {
    seen = namesIn(dir.path());
    // The size is checked here because indexing an empty listing would be undefined. The assertion
    // on it follows outside the hook, where it can end the test.
    if (seen.size() == 1) content = testing::readFile(dir.at(seen[0]));
    return fail(Error::fromErrno("claim hook", EIO));
  });
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "claim hook: Input/output error");
  EXPECT_TRUE(held.error().is(EIO));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].starts_with(testing::kLockName + ".claim-"));
  const std::string token = seen[0].substr((testing::kLockName + ".claim-").size());
  // The token cut from the file name must also be the one in the record. The claim is complete
  // before it is linked, so other processes never see a half-written lock from this path.
  EXPECT_EQ(content, testing::ownRecordLine(token, time.now() + 60000, true));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(AcquireTest, ClaimReplacedBeforeTheLinkIsRefusedAndRemoved) {
  auto observer = testing::replaceHook(runtimeSetLockClaimObserver, [&]() -> Status {
    const std::string claim = dir.at(namesIn(dir.path()).at(0));
    // The replacement has the same bytes and mode as the claim, so the record still matches. Only
    // the identity of the file tells them apart, and that is what the refusal has to rest on.
    testing::writeFile(dir.at("other"), testing::readFile(claim), 0600);
    if (::rename(dir.at("other").c_str(), claim.c_str()) != 0) return fail("rename failed");
    return {};
  });
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), testing::kOwnershipChanged);
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(AcquireTest, LockWhoseRecordChangedAfterTheLinkIsNotTakenAndLeftAlone) {
  // Neither the pid nor the token is this process's own, so the record reads as that of a
  // different owner.
  const std::string foreign = testing::recordLine(::getpid() + 100000, testing::freshToken());
  // The first owner read of an acquisition on a free name is the check after
  // the link; another process rewrites the record just then.
  auto observer =
      testing::replaceHook(runtimeSetLockOwnerReadObserver, [&] { testing::writeFile(lock, foreign, 0600); });
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), testing::kOwnershipChanged);
  // The lock name must survive because its record now belongs to someone else, and removing it
  // would take away that owner's lock. The claim of the failed attempt is gone, though.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{testing::kLockName});
  EXPECT_EQ(testing::readFile(lock), foreign);
}

TEST_F(AcquireTest, WaiterTakesTheLockOnceTheHolderReleases) {
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(held);
  // Both signals are created before the fork, so that parent and child work on the same ones.
  testing::Signal waiting;
  testing::Signal done;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int waits = 0;
    runtimeSetLockWaitObserver = [&] {
      // Raised at the first wait only, which tells the parent that the child has really found the
      // lock taken.
      if (++waits == 1) waiting.raise();
    };
    auto mine = acquireRuntimeSetLock(dir.path());
    // The exit codes tell the parent what failed: 1 for no lock, 2 for a lock taken without
    // waiting, 3 for a failed release. Leaving through ::_exit keeps the child out of the
    // fixture's teardown, which belongs to the parent.
    if (!mine) ::_exit(1);
    if (waits == 0) ::_exit(2);
    if (!releaseRuntimeSetLock(&*mine)) ::_exit(3);
    ::_exit(0);
  }
  // The release below must not come before this signal, or the child could find the lock free and
  // exit with 2.
  ASSERT_TRUE(waiting.await());
  EXPECT_TRUE(assertRuntimeSetLockOwner(&*held));
  ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Mutual exclusion between real processes: each worker increments a shared
// counter only while it holds the lock, and proves nobody else is inside by
// an exclusively created marker.
TEST_F(AcquireTest, ContendingProcessesNeverOverlap) {
  constexpr int kWorkers = 6;
  constexpr int kRounds = 30;
  testing::writeFile(dir.at("counter"), "0", 0644);
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        auto held = acquireRuntimeSetLock(dir.path());
        if (!held) ::_exit(10);
        // O_EXCL makes the open fail if the marker exists, so a second process inside the lock
        // ends with exit status 11.
        const int marker = ::open(dir.at("inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (marker < 0) ::_exit(11);
        ::close(marker);
        const int count = std::stoi(testing::readFile(dir.at("counter")));
        // Yielding between the read and the write widens the window for a lost update. If two
        // workers both read 5, both would write 6, and the final total would fall short.
        sched_yield();
        testing::writeFile(dir.at("counter"), std::to_string(count + 1), 0644);
        if (!refreshRuntimeSetLock(&*held)) ::_exit(12);
        // The marker has to go before the release. In the other order, the next holder could still
        // find it and report an overlap that never happened.
        if (::unlink(dir.at("inside").c_str()) != 0) ::_exit(13);
        if (!releaseRuntimeSetLock(&*held)) ::_exit(14);
      }
      ::_exit(0);
    }
    workers.push_back(pid);
  }
  for (pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }
  // Six workers with 30 rounds each must add up to 180; a lower number means that an increment was
  // overwritten.
  EXPECT_EQ(testing::readFile(dir.at("counter")), std::to_string(kWorkers * kRounds));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"counter"});
}

// A holder SIGKILLed at any point of its protocol never keeps the next
// contender waiting: whatever it left names a dead process, or is under a
// private name outside the protocol.
TEST_F(AcquireTest, ProcessKilledAnywhereIsOvercomeAtTheFirstAttempt) {
  auto pause = [](const testing::Signal& reached) {
    reached.raise();
    // ::pause returns after a handled signal, so the loop keeps the process at this point until it
    // is killed.
    for (;;) ::pause();
  };
  struct Case {
    const char* name;
    bool deadOwnerFirst;  // a lock of a dead process is there before the child starts
    std::function<void(const std::string& dir, const testing::Signal&)> child;
    std::string leftover;  // the kind of private name the child leaves behind
  } cases[] = {
      {"holding the lock", false,
       [&](const std::string& d, const testing::Signal& reached) {
         if (acquireRuntimeSetLock(d)) pause(reached);
       },
       ""},
      {"claim written, not linked", false,
       [&](const std::string& d, const testing::Signal& reached) {
         // The child stops before its claim is linked, so the lock name never appears. The next
         // contender finds a free lock, and the claim stays behind under its private name.
         runtimeSetLockClaimObserver = [&]() -> Status {
           pause(reached);
           return {};
         };
         ignoreError(acquireRuntimeSetLock(d));  // killed at the pause
       },
       ".claim-"},
      {"inside a refresh", false,
       [&](const std::string& d, const testing::Signal& reached) {
         auto held = acquireRuntimeSetLock(d);
         // Installed after the acquisition, because acquiring reads the owner too and would stop
         // the child too early. The first read seen here belongs to the refresh, while the lock
         // still has its normal name.
         runtimeSetLockOwnerReadObserver = [&] { pause(reached); };
         if (held) ignoreError(refreshRuntimeSetLock(&*held));  // killed at the pause
       },
       ""},
      {"inside a release, after the rename", false,
       [&](const std::string& d, const testing::Signal& reached) {
         auto held = acquireRuntimeSetLock(d);
         int reads = 0;
         runtimeSetLockOwnerReadObserver = [&] {
           // The count starts after the acquisition, so it covers the release's reads only. At the
           // third, the lock has already been renamed, which frees the lock name and leaves a
           // ".released-" file.
           if (++reads == 3) pause(reached);
         };
         if (held) ignoreError(releaseRuntimeSetLock(&*held));  // killed at the pause
       },
       ".released-"},
      {"inside a reclaim, after the rename", true,
       [&](const std::string& d, const testing::Signal& reached) {
         int reads = 0;
         runtimeSetLockOwnerReadObserver = [&] {
           // Here the hook is active from the start, as the reclaim is part of the acquisition.
           // The second read comes once the dead owner's lock has been moved to its ".reclaimed-"
           // name.
           if (++reads == 2) pause(reached);
         };
         ignoreError(acquireRuntimeSetLock(d));  // killed at the pause
       },
       ".reclaimed-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir where;
    if (c.deadOwnerFirst) {
      testing::Sleeper gone;
      const pid_t deadPid = gone.pid();
      gone.kill();
      testing::writeFile(testing::lockPathIn(where.path()), testing::recordLine(deadPid, testing::freshToken()), 0600);
    }
    testing::Signal reached;
    const pid_t child = testing::forkUntilKilled([&](const testing::Signal& r) { c.child(where.path(), r); }, reached);
    ASSERT_TRUE(reached.await());
    // Reaping matters as much as killing: a zombie keeps its pid and still answers signal 0, so
    // its lock could pass for that of a live process.
    testing::killAndReap(child);

    FakeLockTime time;
    auto held = acquireRuntimeSetLock(where.path());
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(time.waits(), 0);
    ASSERT_TRUE(releaseRuntimeSetLock(&*held));
    const auto left = namesIn(where.path());
    // With no leftover expected, the dead child's record stood under the lock name itself and
    // disappeared with the reclaim. Private names are not cleaned up by the next acquisition, so
    // in the other cases exactly one remains.
    if (c.leftover.empty()) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].starts_with(testing::kLockName + c.leftover)) << left[0];
    }
  }
}

TEST_F(AcquireTest, DeadOwnerIsReclaimedWhateverItsLease) {
  testing::Sleeper gone;
  const pid_t deadPid = gone.pid();
  gone.kill();
  FakeLockTime time;
  // A lease that runs for another hour and a modification time of just now.
  testing::writeFile(lock, testing::recordLine(deadPid, testing::freshToken(), time.now() + 3600000), 0600);
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(held) << held.error().message();
  // No wait at all shows that the missing process settles the matter by itself, although both the
  // lease and the file's age speak for a current owner.
  EXPECT_EQ(time.waits(), 0);
  ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Lock objects without a valid owner record: contenders wait while the
// object was modified less than 30 s ago and reclaim it at the first attempt
// after that.
TEST_F(AcquireTest, OwnerlessLockObjectsAreReclaimedOnceThirtySecondsOld) {
  // The token has the right length and pid 1 is a live process, so only the letter case makes the
  // record invalid. If it were accepted, the lock would count as held and the attempt would time
  // out.
  const std::string upperToken = "{\"pid\":1,\"token\":\"0123456789ABCDEF0123456789ABCDEF\"}\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> make;
  } cases[] = {
      {"empty file", [](auto& l) { testing::writeFile(l, "", 0600); }},
      {"truncated record", [](auto& l) { testing::writeFile(l, "{\"pid\":12,\"tok", 0600); }},
      {"malformed record", [](auto& l) { testing::writeFile(l, "not json\n", 0600); }},
      {"upper-case token", [&](auto& l) { testing::writeFile(l, upperToken, 0600); }},
      {"pid zero", [](auto& l) { testing::writeFile(l, testing::recordLine(0, testing::freshToken()), 0600); }},
      {"directory without owner.json",
       [](auto& l) {
         ASSERT_EQ(::mkdir(l.c_str(), 0700), 0);
         // An unrelated entry makes the directory non-empty, so the reclaim has to remove its
         // contents too and not just an empty directory.
         testing::writeFile(l + "/other", "x", 0600);
       }},
      {"directory with a malformed owner.json",
       [](auto& l) {
         ASSERT_EQ(::mkdir(l.c_str(), 0700), 0);
         testing::writeFile(l + "/owner.json", "{", 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir where;
    const std::string l = testing::lockPathIn(where.path());
    FakeLockTime time;
    // The object is built before its time is set, since creating an entry in a directory updates
    // that directory's modification time.
    c.make(l);
    // 50 ms short of stale: two polls of 25 ms make it stale.
    testing::setModifiedMs(l, time.now() - 30000 + 50);
    auto held = acquireRuntimeSetLock(where.path());
    ASSERT_TRUE(held) << held.error().message();
    // The object starts at an age of 29950 ms and reaches 29975 and then 30000 with the two polls.
    // It is taken at that point, so an age of exactly 30 s already counts as stale.
    EXPECT_EQ(time.waits(), 2);
    EXPECT_EQ(time.sleeps(), (std::vector<int64_t>{25, 25}));
    ASSERT_TRUE(releaseRuntimeSetLock(&*held));
    EXPECT_TRUE(namesIn(where.path()).empty());
  }
}

// Objects that are never taken away: contenders poll every 25 ms for 45 s,
// then give up, and leave the object and the directory as they were.
TEST_F(AcquireTest, LockObjectsThatMayNotBeReclaimedTimeOut) {
  testing::Sleeper live;
  testing::Sleeper gone;
  const pid_t deadPid = gone.pid();
  gone.kill();
  struct Case {
    const char* name;
    std::function<void(const ScopedTempDir& where, const std::string& lock, int64_t now)> make;
  } cases[] = {
      {"live owner with an expired lease",
       [&](auto&, auto& l, int64_t now) {
         // The lease ended an hour ago and the file is just as old, yet the running pid alone
         // keeps the lock from being reclaimed.
         testing::writeFile(l, testing::recordLine(live.pid(), testing::freshToken(), now - 3600000), 0600);
         testing::setModifiedMs(l, now - 3600000);
       }},
      {"live owner in the directory form",
       [&](auto&, auto& l, int64_t now) {
         ASSERT_EQ(::mkdir(l.c_str(), 0700), 0);
         testing::writeFile(l + "/owner.json", testing::recordLine(live.pid(), testing::freshToken()), 0600);
         // Set after owner.json is written, because that write would make the directory look
         // recent again.
         testing::setModifiedMs(l, now - 3600000);
       }},
      {"symbolic link to a dead owner's lock",
       [&](auto& where, auto& l, int64_t now) {
         // On its own this file would be reclaimed at once, as its pid is dead. The link at the
         // lock name is what must be neither followed nor removed.
         testing::writeFile(where.at("target"), testing::recordLine(deadPid, testing::freshToken()), 0600);
         testing::setModifiedMs(where.at("target"), now - 3600000);
         ASSERT_EQ(::symlink(where.at("target").c_str(), l.c_str()), 0);
         testing::setModifiedMs(l, now - 3600000);
       }},
      {"dangling symbolic link",
       [](auto& where, auto& l, int64_t now) {
         ASSERT_EQ(::symlink(where.at("nothing").c_str(), l.c_str()), 0);
         testing::setModifiedMs(l, now - 3600000);
       }},
      {"fifo",
       [](auto&, auto& l, int64_t now) {
         // Opening a FIFO for reading blocks until a writer comes unless O_NONBLOCK is given, and
         // no writer comes here. The attempt must still reach its deadline instead of hanging in
         // an open.
         ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0);
         testing::setModifiedMs(l, now - 3600000);
       }},
      {"ownerless file modified in the future",
       [](auto&, auto& l, int64_t now) {
         testing::writeFile(l, "", 0600);
         // The age is minus one hour, and 45 s of waiting does not bring it near the 30 s limit,
         // so the file never becomes stale.
         testing::setModifiedMs(l, now + 3600000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir where;
    const std::string l = testing::lockPathIn(where.path());
    FakeLockTime time(1000);  // each 25 ms poll lets a whole second pass
    c.make(where, l, time.now());
    const std::string before = testing::treeListing(where.path());
    auto held = acquireRuntimeSetLock(where.path());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), testing::kTimedOut);
    EXPECT_GE(time.elapsed(), 45000);
    EXPECT_LT(time.elapsed(), 46000);
    // At 1000 ms a sleep, the bounds above admit exactly 45 sleeps. The 46th counted wait is thus
    // the one that ends in the timeout.
    EXPECT_EQ(time.waits(), 46);
    EXPECT_EQ(testing::treeListing(where.path()), before);
  }
}

// A live process of another user answers the probe with EPERM; it is alive,
// and its lock is never reclaimed. The contender runs as an unprivileged
// user, since the probe of a privileged one always succeeds.
TEST_F(AcquireTest, AnotherUsersLiveProcessKeepsItsLock) {
  constexpr uid_t kNobody = 65534;
  // The unprivileged child needs to own the directory to create its claim there. Giving it away
  // takes privilege, so without that the test already fails here.
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  // The child reports through return codes from 20 to 25, one for each failed step, since the
  // parent judges it by its exit code alone.
  const testing::ChildEnd end = testing::runInChild([&] {
    // The group is changed first: once the user id has been dropped, the process may no longer
    // switch its group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 20;
    const pid_t owner = ::getppid();  // privileged and alive
    // Checks the precondition of the test: the probe must really be refused with EPERM, or the
    // timeout below would prove nothing about other users' processes.
    if (::kill(owner, 0) == 0 || errno != EPERM) return 21;
    if (!platformRuntimeSetLockProcessAlive(owner)) return 22;
    FakeLockTime time(1000);
    testing::writeFile(lock, testing::recordLine(owner, testing::freshToken()), 0600);
    testing::setModifiedMs(lock, time.now() - 3600000);
    const std::string before = testing::treeListing(dir.path());
    auto held = acquireRuntimeSetLock(dir.path());
    if (held) return 23;
    if (held.error().message() != testing::kTimedOut) return 24;
    if (testing::treeListing(dir.path()) != before) return 25;
    return 0;
  });
  EXPECT_EQ(end.code, 0);
}

TEST(WaitNoticeTest, NamesTheOwnerOnlyWhenTheRecordIsValid) {
  // Without a valid record the whole "(pid ...)" part drops out, instead of showing a zero or
  // empty pid.
  static const struct {
    std::optional<runtimeSetLockOwnerRecord> owner;
    const char* line;
  } cases[] = {
      {runtimeSetLockOwnerRecord{4242, std::string(32, 'a'), 1, std::nullopt},
       "vantrel: waiting for another vantrel (pid 4242) to finish with the package cache...\n"},
      {std::nullopt, "vantrel: waiting for another vantrel to finish with the package cache...\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeSetLockWaitNoticeLine(c.owner), c.line);
}

TEST_F(AcquireTest, LockIsNotReentrant) {
  FakeLockTime time(1000);
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(held);
  auto again = acquireRuntimeSetLock(dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), testing::kTimedOut);
  // The attempt that timed out must not have touched the record or the file of the first handle,
  // which is still the owner.
  EXPECT_TRUE(assertRuntimeSetLockOwner(&*held));
  ASSERT_TRUE(releaseRuntimeSetLock(&*held));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(ProcessProbeTest, OnlyAMissingProcessIsDead) {
  testing::Sleeper gone;
  const pid_t deadPid = gone.pid();
  gone.kill();
  EXPECT_TRUE(platformRuntimeSetLockProcessAlive(::getpid()));
  EXPECT_TRUE(platformRuntimeSetLockProcessAlive(1));
  EXPECT_FALSE(platformRuntimeSetLockProcessAlive(deadPid));
  // For kill, 0 addresses the caller's process group and -1 every process it may signal, so both
  // would seem alive if they were passed on. They have to be turned down as pids.
  EXPECT_FALSE(platformRuntimeSetLockProcessAlive(0));
  EXPECT_FALSE(platformRuntimeSetLockProcessAlive(-1));
  // This value does not fit a 32-bit pid_t. Its low 32 bits are all zero, so a plain narrowing
  // would turn it into 0 and probe the caller's own group.
  EXPECT_FALSE(platformRuntimeSetLockProcessAlive(int64_t{1} << 40));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The 45 s deadline counts elapsed time: a wall clock stepped back by an
// hour at every reading neither stretches nor cuts the wait.
TEST(AcquireDeadlineTest, WallClockStepsDoNotMoveTheDeadline) {
  testing::ScopedTempDir dir;
  // Taken before the hooks are set, so this acquisition still runs on the real clocks.
  auto held = acquireRuntimeSetLock(dir.path());
  ASSERT_TRUE(held.has_value());
  int64_t wall = platformWallClockMs();
  int64_t elapsed = 0;
  int polls = 0;
  // Each reading is an hour earlier than the one before. A deadline computed from this clock would
  // move further away with every poll.
  auto wallClock = testing::replaceHook(runtimeSetLockClock, [&] { return wall -= 3600 * 1000; });
  auto elapsedClock = testing::replaceHook(runtimeSetLockElapsedClock, [&] { return elapsed; });
  // Elapsed time advances only by what the code asks to sleep, which makes the number of polls
  // exact.
  auto sleep = testing::replaceHook(runtimeSetLockSleep, [&](int64_t ms) {
    ++polls;
    elapsed += ms;
  });
  auto again = acquireRuntimeSetLock(dir.path());  // not re-entrant: our own live PID holds it
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), testing::kTimedOut);
  // 45000 ms in steps of 25 ms gives 1800 polls, no matter how often the wall clock was read in
  // between.
  EXPECT_EQ(polls, runtimeSetLockWaitMs / runtimeSetLockPollMs);
  EXPECT_TRUE(releaseRuntimeSetLock(&*held).has_value());
}

// A take without waiting: what a dead or stale lock would give up is taken
// as by a waiting acquirer; a live holder answers at once, with no wait and
// nothing of the taker left behind.
TEST(TryAcquireTest, TakesWhatNeedsNoWaitAndGivesUpOnALiveHolder) {
  testing::Sleeper alive;
  testing::Sleeper gone;
  const pid_t deadPid = gone.pid();
  gone.kill();
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, int64_t now)> make;
    bool taken;
  };
  const Case cases[] = {
      {"free", [](const std::string&, int64_t) {}, true},
      {"dead owner",
       [&](const std::string& lock, int64_t now) {
         testing::writeFile(lock, testing::recordLine(deadPid, testing::freshToken(), now + 3600000), 0600);
       },
       true},
      {"ownerless and stale",
       [](const std::string& lock, int64_t now) {
         testing::writeFile(lock, "", 0600);
         // At 31 s the file is past the 30 s limit from the start, so no poll is needed to make it
         // stale.
         testing::setModifiedMs(lock, now - 31000);
       },
       true},
      {"live owner",
       [&](const std::string& lock, int64_t now) {
         // The expired lease does not matter here either: a taker that cannot wait has to respect
         // a running owner just as a waiting one does.
         testing::writeFile(lock, testing::recordLine(alive.pid(), testing::freshToken(), now - 3600000), 0600);
       },
       false},
      {"ownerless and fresh", [](const std::string& lock, int64_t) { testing::writeFile(lock, "", 0600); }, false},
      {"symbolic link", [](const std::string& lock, int64_t) { ASSERT_EQ(::symlink("elsewhere", lock.c_str()), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    FakeLockTime time;
    c.make(lock, time.now());
    const std::string before = testing::treeListing(dir.path());
    auto taken = tryAcquireRuntimeSetLock(dir.path());
    // The result has two layers: the outer one fails on a real error, while the inner optional is
    // empty when someone else holds the lock. A busy lock is therefore still a success at this
    // point.
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(time.waits(), 0);
    EXPECT_TRUE(time.sleeps().empty());
    ASSERT_EQ(taken->has_value(), c.taken);
    if (!c.taken) {
      // The unchanged listing shows that the taker's own claim is gone and that the object it
      // could not take was left alone.
      EXPECT_EQ(testing::treeListing(dir.path()), before);
      continue;
    }
    EXPECT_TRUE(assertRuntimeSetLockOwner(&**taken));
    ASSERT_TRUE(releaseRuntimeSetLock(&**taken));
    EXPECT_TRUE(namesIn(dir.path()).empty());
  }
}

TEST(TryAcquireTest, MissingDirectoryGivesTheClaimsOpenErrorUnchanged) {
  ScopedTempDir dir;
  auto taken = tryAcquireRuntimeSetLock(dir.at("missing"));
  // A missing directory is an error and not an empty optional, so a caller can tell it from a lock
  // that is merely busy.
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ENOENT));
}

TEST(LockNamesTest, TransientNamesAreTheLockNamePlusAKindAndAToken) {
  const std::string token(32, 'c');
  // The three known kinds match. Each other row breaks one part of the form: no kind or token,
  // upper-case letters, 31 characters instead of 32, an unknown kind, or text before the lock
  // name, which a mere substring search would let through.
  const struct {
    std::string name;
    bool transient;
  } cases[] = {
      {testing::kLockName + ".claim-" + token, true},
      {testing::kLockName + ".reclaimed-" + token, true},
      {testing::kLockName + ".released-" + token, true},
      {testing::kLockName, false},
      {testing::kLockName + ".claim-" + std::string(32, 'C'), false},
      {testing::kLockName + ".claim-" + std::string(31, 'c'), false},
      {testing::kLockName + ".stolen-" + token, false},
      {"x" + testing::kLockName + ".claim-" + token, false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeSetLockTransientName(c.name), c.transient) << c.name;
}

}  // namespace
}  // namespace vantrel
