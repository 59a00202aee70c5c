// Fixtures shared by the lock tests: a replaceable clock that moves only
// when the lock sleeps, forked children, and helpers that lay out lock
// objects on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lock/runtime_lock.h"
#include "support/isolated_child.h"
#include "support/scoped_hook.h"

namespace vantrel::testing {

// The names and messages as users see them, spelt out here rather than taken
// from the library, so that a wrong constant there fails the tests.
inline const std::string kLockName = ".vantrel-runtime.lock";
inline const std::string kOwnershipChanged = "package-cache runtime-set publication lock ownership changed";
inline const std::string kMissing = "missing package-cache runtime-set publication lock";
inline const std::string kTimedOut = "timed out waiting for package-cache runtime-set publication lock";

/// Replaces the lock's clock and sleep: time stands still except when the
/// lock sleeps, and each sleep moves it by `step` ms (the requested time
/// when `step` is 0). Also counts the attempts that found the lock busy.
class FakeLockTime {
 public:
  explicit FakeLockTime(int64_t step = 0);

  int64_t start() const { return start_; }
  int64_t now() const { return now_; }
  int64_t elapsed() const { return now_ - start_; }
  void advance(int64_t ms) { now_ += ms; }
  int waits() const { return waits_; }
  /// Every pause the lock asked for, in ms.
  const std::vector<int64_t>& sleeps() const { return sleeps_; }

 private:
  int64_t start_;
  int64_t now_;
  int64_t step_;
  int waits_ = 0;
  std::vector<int64_t> sleeps_;
  ScopedHook<std::function<int64_t()>> clock_;
  ScopedHook<std::function<int64_t()>> elapsed_;
  ScopedHook<std::function<void(int64_t)>> sleep_;
  ScopedHook<std::function<void()>> wait_;
};

/// Answers liveness from a fixed list of dead PIDs; every other PID is alive.
class FakeLiveness {
 public:
  explicit FakeLiveness(std::vector<int64_t> dead);
  int probes() const { return probes_; }

 private:
  std::vector<int64_t> dead_;
  int probes_ = 0;
  ScopedHook<std::function<bool(int64_t)>> hook_;
};

/// How a forked child ended: its exit code, or -1 and the signal.
struct ChildEnd {
  int code = -1;
  int signal = 0;
};

/// Runs `body` in a forked child and returns how it ended; the child leaves
/// with `_exit(body())`.
ChildEnd runInChild(const std::function<int()>& body);

/// A one-way channel from a child to its parent.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  /// Child side: say that a point has been reached.
  void raise() const;
  /// Parent side, once per signal and after the fork: wait for it; false
  /// when the child ended first.
  bool await();

 private:
  int fds_[2];
};

/// A forked child that does nothing until killed; killed and reaped on
/// destruction.
class Sleeper {
 public:
  /// With `uid`, the child first drops to that user and group.
  explicit Sleeper(std::optional<uid_t> uid = std::nullopt);
  ~Sleeper();
  pid_t pid() const { return pid_; }
  /// SIGKILL and reap: afterwards the PID names no process.
  void kill();

 private:
  pid_t pid_ = -1;
};

/// A forked child that sleeps forever once `start` has run in it: it raises
/// the signal at the chosen point, the parent kills it with SIGKILL.
pid_t forkUntilKilled(const std::function<void(const Signal&)>& start, Signal& reached);
/// SIGKILLs and reaps `pid`.
void killAndReap(pid_t pid);
/// A forked child's body: takes the lock of `directory`, raises `holding`
/// and keeps the lock until the process is killed. Returns only when the
/// lock could not be taken.
void holdLockUntilKilled(const std::string& directory, const Signal& holding);

/// The owner record line for `pid` and `token` (lease 0: member left out;
/// no scope: the member left out, as launchers before it wrote).
std::string recordLine(int64_t pid, const std::string& token, int64_t lease = 0,
                       const std::optional<std::string>& scope = std::nullopt);
/// The kernel's boot ID and this process's PID namespace ("D:I"), read here
/// from /proc on their own.
std::string thisBootId();
std::string thisPidNamespace();
/// The inode number of a pidfd for `pid` where pidfds live on pidfs (Linux
/// 6.9 and later), read here on its own; empty otherwise.
std::optional<uint64_t> processIdentityOf(pid_t pid);
/// The "pid_scope" this process writes: "boot=B;pidns=D:I;pidfd=N;lock=ofd"
/// ("pidfd=N" only where processIdentityOf answers; "lock=lease" without
/// `recordLock`).
std::string thisScope(bool recordLock);
/// The record this process writes for `token` and `lease`.
std::string ownRecordLine(const std::string& token, int64_t lease, bool recordLock);
/// A fresh, valid token.
std::string freshToken();
/// Sets the modification time of `path` (not following a final symbolic link).
void setModifiedMs(const std::string& path, int64_t unixMs);
/// A regular file's status as fstat would give it, modified at `unixMs`.
FileStatus statusModifiedAt(int64_t unixMs);
/// Tells whether the object under a name has ever left it (renamed or
/// deleted) since the watch began, even if it was put back at once.
class LeaveWatch {
 public:
  explicit LeaveWatch(const std::string& path);
  ~LeaveWatch();
  LeaveWatch(const LeaveWatch&) = delete;
  LeaveWatch& operator=(const LeaveWatch&) = delete;
  bool watching() const { return watch_ >= 0; }
  /// True once the object was moved or deleted; the events are queued by
  /// the kernel as the calls happen, so nothing is waited for.
  bool left();

 private:
  int fd_ = -1;
  int watch_ = -1;
};

/// The inode number of `path` (not following a final symbolic link); 0 when
/// it cannot be taken.
ino_t inodeOf(const std::string& path);
/// Runs `body` in a forked child with a mount namespace of its own, in which
/// a new ext4 file system (made by mkfs.ext4 in an image file, mounted
/// through a loop device) is mounted on `directory`. Needs root, loop
/// devices and mkfs.ext4; without them `ran` is false and `reason` says why.
IsolatedRun runOnFreshExt4(const std::string& directory, const std::function<std::string()>& body);
/// The names in `directory`, sorted.
std::vector<std::string> namesIn(const std::string& directory);
/// The lock path of `directory`.
std::string lockPathIn(const std::string& directory);

}  // namespace vantrel::testing
