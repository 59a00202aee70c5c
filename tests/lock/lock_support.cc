/*
 * Gives the lock tests a controlled clock and liveness answer, forked children that stop at known
 * points, and independent readings of what a lock record should hold. The two fakes replace the
 * lock library's hooks with closures over their own members, so the code under test runs
 * unchanged. Children report through a pipe that has to be made before the fork; the parent awaits
 * the byte, then kills and reaps. Boot ID, PID namespace and process identity are joined into a
 * scope, which goes into the record line that a test writes or compares.
 */
#include "lock_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/path.h"
#include "core/platform_unix.h"
#include "support/files.h"

namespace vantrel::testing {

// Both clocks read now_, so wall time and elapsed time cannot drift apart. The hooks capture this,
// so the object has to stay where it was built while they are in place.
FakeLockTime::FakeLockTime(int64_t step)
    : start_(platformWallClockMs()),
      now_(start_),
      step_(step),
      clock_(runtimeSetLockClock, [this] { return now_; }),
      elapsed_(runtimeSetLockElapsedClock, [this] { return now_; }),
      sleep_(runtimeSetLockSleep,
             [this](int64_t ms) {
               sleeps_.push_back(ms);
               // With a step of 1000, a requested pause of 50 ms moves the clock by 1000; with a
               // step of 0, by 50.
               now_ += step_ != 0 ? step_ : ms;
             }),
      wait_(runtimeSetLockWaitObserver, [this] { ++waits_; }) {}

FakeLiveness::FakeLiveness(std::vector<int64_t> dead)
    : dead_(std::move(dead)), hook_(runtimeSetProcessAlive, [this](int64_t pid) {
        ++probes_;
        // Zero and negative numbers are dead even when not listed.
        return pid > 0 && std::find(dead_.begin(), dead_.end(), pid) == dead_.end();
      }) {}

ChildEnd runInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ChildEnd end;
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

Signal::Signal() {
  // Keeps a program started by exec from inheriting the write end, which would hold back the end
  // of file that await() relies on.
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

Signal::~Signal() {
  ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void Signal::raise() const {
  const char byte = 1;
  (void)!::write(fds_[1], &byte, 1);
}

bool Signal::await() {
  // The parent never raises: without its own write end, a child that ends
  // before the point gives end of file instead of a wait for ever.
  if (fds_[1] >= 0) {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fds_[0], &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

Sleeper::Sleeper(std::optional<uid_t> uid) {
  Signal ready;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(1);
    ready.raise();
    for (;;) ::pause();
  }
  ready.await();
}

Sleeper::~Sleeper() { kill(); }

void Sleeper::kill() {
  if (pid_ > 0) killAndReap(pid_);
  // Makes a second call, such as the destructor's, do nothing instead of signalling a number that
  // may by then belong to another process.
  pid_ = -1;
}

pid_t forkUntilKilled(const std::function<void(const Signal&)>& start, Signal& reached) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    start(reached);
    // Reaching the end without being stopped at the chosen point is a
    // failure of the test itself; say so by the exit code.
    ::_exit(99);
  }
  return pid;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void holdLockUntilKilled(const std::string& directory, const Signal& holding) {
  auto lock = acquireRuntimeSetLock(directory);
  if (!lock) return;
  holding.raise();
  for (;;) ::pause();
}

std::string recordLine(int64_t pid, const std::string& token, int64_t lease, const std::optional<std::string>& scope) {
  runtimeSetLockOwnerRecord record;
  record.PID = pid;
  record.Token = token;
  record.LeaseExpires = lease;
  record.Scope = scope;
  return encodeRuntimeSetLockRecord(record);
}

std::string thisBootId() {
  std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  // The kernel ends the ID with a newline, which would otherwise land in the middle of the scope.
  if (boot.ends_with("\n")) boot.pop_back();
  return boot;
}

std::string thisPidNamespace() {
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) throw std::runtime_error("stat /proc/self/ns/pid failed");
  return std::to_string(ns.st_dev) + ":" + std::to_string(ns.st_ino);
}

std::optional<uint64_t> processIdentityOf(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  struct statfs fileSystem {};
  struct stat status {};
  // pidfs, whose magic number spells "PIDF".
  const bool onPidfs = ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == 0x50494446 && ::fstat(fd, &status) == 0;
  ::close(fd);
  // Before pidfs, pidfds shared one inode, so its number would tell no two processes apart.
  if (!onPidfs) return std::nullopt;
  return static_cast<uint64_t>(status.st_ino);
}

std::string thisScope(bool recordLock) {
  const auto identity = processIdentityOf(::getpid());
  return "boot=" + thisBootId() + ";pidns=" + thisPidNamespace() +
         (identity ? ";pidfd=" + std::to_string(*identity) : "") + (recordLock ? ";lock=ofd" : ";lock=lease");
}

std::string ownRecordLine(const std::string& token, int64_t lease, bool recordLock) {
  return recordLine(::getpid(), token, lease, thisScope(recordLock));
}

std::string freshToken() {
  auto token = runtimeSetLockToken();
  if (!token) throw std::runtime_error(token.error().message());
  return *token;
}

void setModifiedMs(const std::string& path, int64_t unixMs) {
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is. For the other entry, 1500 ms becomes 1 s and 500000000 ns.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = unixMs / 1000;
  times[1].tv_nsec = (unixMs % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path + " failed");
  }
}

std::vector<std::string> namesIn(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  if (!names) throw std::runtime_error(names.error().message());
  std::sort(names->begin(), names->end());
  return *names;
}

std::string lockPathIn(const std::string& directory) { return joinPath({directory, runtimeSetLockFileName}); }

}  // namespace vantrel::testing
