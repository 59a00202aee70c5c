/*
 * Puts time, process liveness and child processes under the control of lock tests, and predicts
 * the records a lock writes. FakeLockTime and FakeLiveness answer through replaced hooks. The
 * child helpers share one pattern: a Signal is made before the fork, the child raises it at a
 * chosen point, and the parent awaits it. The record helpers ask the kernel for boot, namespace
 * and process identity themselves, so a test can compare whole lines.
 */
#include "lock_support.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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
#include "support/processes.h"

namespace vantrel::testing {

// Both clocks return the same now_, so they cannot drift apart. The hooks are declared after the
// values they read, hence installed last and destroyed first.
FakeLockTime::FakeLockTime(int64_t step)
    : start_(platformWallClockMs()),
      now_(start_),
      step_(step),
      clock_(runtimeSetLockClock, [this] { return now_; }),
      elapsed_(runtimeSetLockElapsedClock, [this] { return now_; }),
      sleep_(runtimeSetLockSleep,
             [this](int64_t ms) {
               sleeps_.push_back(ms);
               // With step 1000 a requested sleep of 50 is recorded as 50 but moves time by 1000;
               // with step 0 it moves time by 50.
               now_ += step_ != 0 ? step_ : ms;
             }),
      wait_(runtimeSetLockWaitObserver, [this] { ++waits_; }) {}

FakeLiveness::FakeLiveness(std::vector<int64_t> dead)
    : dead_(std::move(dead)), hook_(runtimeSetProcessAlive, [this](int64_t pid) {
        ++probes_;
        // PIDs of 0 and below count as dead even when the list does not hold them.
        return pid > 0 && std::find(dead_.begin(), dead_.end(), pid) == dead_.end();
      }) {}

ChildEnd runInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // _exit skips exit handlers and stdio flushing, which would repeat work inherited from the
  // parent. Just the low 8 bits reach the parent: a body returning 256 arrives as 0.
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
  // Close-on-exec keeps a program started later from holding the write end open, which would
  // withhold the end of file that await relies on.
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

// A byte written before the child died stays in the pipe, so a child killed right after raise
// still gives true.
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
    // The group goes first: once the user ID is dropped, the process may lack the right to change
    // its group.
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(1);
    ready.raise();
    for (;;) ::pause();
  }
  ready.await();
}

Sleeper::~Sleeper() { kill(); }

void Sleeper::kill() {
  // The guard matters: kill with PID -1 would signal every process the caller may signal. Setting
  // pid_ to -1 makes a second call, such as the destructor's, do nothing.
  if (pid_ > 0) killAndReap(pid_);
  pid_ = -1;
}

// The caller owns the returned PID and must reap it, for example with killAndReap. `reached` has
// to exist before the fork, so that both sides share its pipe.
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

// Call it once per child: after the reap the kernel may hand the PID to another process.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void holdLockUntilKilled(const std::string& directory, const Signal& holding) {
  auto lock = acquireRuntimeSetLock(directory);
  // Returning without a raise lets the child end, so the parent's await gives false instead of
  // hanging.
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
  // Off pidfs, pidfds share one anonymous inode, so its number would not tell processes apart.
  if (!onPidfs) return std::nullopt;
  return static_cast<uint64_t>(status.st_ino);
}

// Describes the calling process at the time of the call: run in a forked child, it gives the
// child's pidfd number.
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

// 1700000000123 becomes 1700000000 s and 123000000 ns. Expects unixMs >= 0, since the remainder of
// a negative value would be negative too.
void setModifiedMs(const std::string& path, int64_t unixMs) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = unixMs / 1000;
  times[1].tv_nsec = (unixMs % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path + " failed");
  }
}

FileStatus statusModifiedAt(int64_t unixMs) {
  struct stat record {};
  record.st_mode = S_IFREG | 0600;
  record.st_mtim.tv_sec = unixMs / 1000;
  record.st_mtim.tv_nsec = (unixMs % 1000) * 1000000;
  return FileStatus(record);
}

LeaveWatch::LeaveWatch(const std::string& path) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, path.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
}

LeaveWatch::~LeaveWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Reading takes events off the queue, so a later call reports only what came after this one. The
// descriptor is non-blocking: an empty queue makes read fail and ends the loop.
bool LeaveWatch::left() {
  alignas(inotify_event) char events[4096];
  bool moved = false;
  for (;;) {
    const ssize_t n = ::read(fd_, events, sizeof events);
    if (n <= 0) return moved;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) != 0) moved = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

ino_t inodeOf(const std::string& path) {
  auto status = platformLstat(path);
  return status ? status->record().st_ino : 0;
}

IsolatedRun runOnFreshExt4(const std::string& directory, const std::function<std::string()>& body) {
  // The image lives beside the mount point, outside the new file system.
  const std::string image = directory + ".ext4";
  return runIsolated(
      [&]() -> std::string {
        if (::geteuid() != 0) return "mounting a file system needs root";
        const int imageFd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (imageFd < 0 || ::ftruncate(imageFd, 8 << 20) != 0) return "cannot create the image file";
        RunOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin", "LC_ALL=C"};
        const auto made = runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", image}, options);
        // The image is only needed through the loop device from here on.
        ::unlink(image.c_str());
        if (made.exitStatus != 0) return "mkfs.ext4 is not available here: " + made.err;
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        // The number is not reserved; if another process takes the device first, LOOP_CONFIGURE
        // fails and that reason is returned.
        const int number = control < 0 ? -1 : ::ioctl(control, LOOP_CTL_GET_FREE);
        if (control >= 0) ::close(control);
        if (number < 0) return "no free loop device";
        const std::string device = "/dev/loop" + std::to_string(number);
        const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) return "cannot open " + device;
        loop_config config{};
        config.fd = static_cast<uint32_t>(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) return "cannot attach the image to " + device;
        if (::unshare(CLONE_NEWNS) != 0) return "mounts are not allowed here (unshare)";
        // A new mount namespace can inherit shared propagation, so / is made private before the
        // ext4 mount, which could otherwise reach the outer namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return "mounts are not allowed here (private /)";
        }
        if (::mount(device.c_str(), directory.c_str(), "ext4", 0, nullptr) != 0) return "cannot mount ext4 here";
        // The mount holds the device now; with auto-clear it is freed once
        // the mount namespace ends.
        ::close(loop);
        ::close(imageFd);
        return "";
      },
      body);
}

std::vector<std::string> namesIn(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  if (!names) throw std::runtime_error(names.error().message());
  std::sort(names->begin(), names->end());
  return *names;
}

std::string lockPathIn(const std::string& directory) { return joinPath({directory, runtimeSetLockFileName}); }

}  // namespace vantrel::testing
