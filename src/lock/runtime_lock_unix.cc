#include "lock/runtime_lock_unix.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/interrupt_unix.h"
#include "lock/runtime_lock.h"

namespace vantrel {

Result<File> platformOpenRuntimeSetLockOwner(const std::string& path) {
  return platformOpen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

Result<File> platformOpenRuntimeSetLockOwnerAt(const File& directory) {
  const std::string name = directory.name() + "/" + runtimeSetLockOwnerFileName;
  const int fd = ::openat(directory.fd(), runtimeSetLockOwnerFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + name, errno);
  return File(fd, name);
}

Result<File> platformOpenRuntimeSetLockToJudge(const std::string& path, bool& writable) {
  writable = true;
  auto file = platformOpen(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (file || !(file.error().is(EACCES) || file.error().is(EPERM) || file.error().is(EROFS))) return file;
  // A lock file this process may only read is still judged; it just cannot
  // carry this contender's exclusive record lock.
  writable = false;
  return platformOpen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

bool platformRuntimeSetFileLinkCountOne(const FileStatus& status) {
  return status.hasRecord() && status.record().st_nlink == 1;
}

bool platformRuntimeSetSingleLinkFile(const FileStatus& status) {
  return status.isRegular() && platformRuntimeSetFileLinkCountOne(status);
}

bool platformRuntimeSetLockProcessAlive(int64_t pid) {
  // No process can have an ID outside pid_t's positive range; probing a
  // truncated value would ask about some other process.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: the process exists but belongs to someone else. Anything but
  // ESRCH is taken as alive, so that a lock is never stolen on a guess.
  return errno != ESRCH;
}

bool platformRuntimeSetLockProcessEnded(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  // A pidfd names the process of this namespace, whatever /proc is mounted
  // here, and turns readable once the process has ended, reaped or not.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, 0);
  ::close(fd);
  return ready == 1 && (entry.revents & POLLIN) != 0;
}

std::optional<uint64_t> platformRuntimeSetLockProcessIdentity(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  // Only on pidfs does a pidfd's inode belong to its process; elsewhere all
  // pidfds share the one anonymous inode, which tells nothing.
  constexpr decltype(statfs::f_type) kPidfsMagic = 0x50494446;
  struct statfs fileSystem {};
  struct stat status {};
  const bool known = ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == kPidfsMagic && ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!known) return std::nullopt;
  return static_cast<uint64_t>(status.st_ino);
}

namespace {

// The kernel's boot ID as it stands in /proc: lower-case hexadecimal digits
// and dashes. Anything else (no /proc, an odd emulation) counts as unknown.
std::string readBootId() {
  auto file = platformOpen("/proc/sys/kernel/random/boot_id", O_RDONLY);
  if (!file) return "";
  auto text = file->readAll(64);
  if (!text) return "";
  std::string id = *text;
  if (!id.empty() && id.back() == '\n') id.pop_back();
  if (id.empty() || id.find_first_not_of("0123456789abcdef-") != std::string::npos) return "";
  return id;
}

}  // namespace

std::string platformRuntimeSetLockPidScope() {
  // The boot is that of the whole process's life. A process's own PID
  // namespace never changes either, but a child forked after
  // unshare(CLONE_NEWPID) keeps its parent's memory and lives in the new
  // namespace, under a PID of its own: the namespace is read again whenever
  // the PID differs from the one it was read under.
  static const std::string bootId = readBootId();
  static pid_t readBy = -1;
  static std::string scope;
  if (readBy == ::getpid()) return scope;
  readBy = ::getpid();
  scope.clear();
  if (!bootId.empty()) scope = "boot=" + bootId;
  // Containers of one kernel share the boot ID but not the PID namespace;
  // the host name and machine ID tell nothing here, as containers may
  // differ in both while sharing the kernel, or copy both from an image.
  if (auto ns = platformStat("/proc/self/ns/pid"); ns) {
    if (!scope.empty()) scope += ";";
    scope += "pidns=" + std::to_string(ns->record().st_dev) + ":" + std::to_string(ns->record().st_ino);
  }
  // A PID outlives its process: it is given again once the process ends,
  // and the number of a namespace that has ended is given to a new one, so
  // a dead holder's PID and namespace can both name something alive here.
  // The process's own identity cannot be given again.
  if (auto identity = platformRuntimeSetLockProcessIdentity(::getpid())) {
    if (!scope.empty()) scope += ";";
    scope += "pidfd=" + std::to_string(*identity);
  }
  return scope;
}

std::function<int(int fd, int command, struct flock* lock)> runtimeSetLockRecordLockCall =
    [](int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); };

namespace {

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however long it grows
  lock.l_pid = 0;  // required of open-file-description locks
  return lock;
}

}  // namespace

Status platformHoldRuntimeSetLockRecordLock(const File& file) {
  struct flock lock = wholeFile(F_RDLCK);
  for (;;) {
    if (runtimeSetLockRecordLockCall(file.fd(), F_OFD_SETLK, &lock) == 0) return {};
    if (errno != EINTR) return failErrno("lock " + file.name(), errno);
  }
}

RuntimeSetRecordLock platformRuntimeSetLockRecordLockState(const File& file) {
  // A write lock conflicts with every lock another description holds, so
  // the answer covers any holder's shared lock.
  struct flock lock = wholeFile(F_WRLCK);
  for (;;) {
    if (runtimeSetLockRecordLockCall(file.fd(), F_OFD_GETLK, &lock) == 0) {
      if (lock.l_type == F_UNLCK) return RuntimeSetRecordLock::notHeld;
      // The kernel names no process for an open-file-description lock; a
      // PID names a process-associated lock, which no launcher takes.
      return lock.l_pid == -1 ? RuntimeSetRecordLock::held : RuntimeSetRecordLock::unknown;
    }
    if (errno != EINTR) return RuntimeSetRecordLock::unknown;
  }
}

RuntimeSetExclusiveLock platformTakeRuntimeSetLockExclusive(const File& file) {
  struct flock lock = wholeFile(F_WRLCK);
  for (;;) {
    if (runtimeSetLockRecordLockCall(file.fd(), F_OFD_SETLK, &lock) == 0) return RuntimeSetExclusiveLock::taken;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return RuntimeSetExclusiveLock::unavailable;
    break;
  }
  // Something is in the way: a launcher's lock unless the kernel names a
  // process for it. A lock gone meanwhile is taken as in the way, too; the
  // next attempt looks again.
  switch (platformRuntimeSetLockRecordLockState(file)) {
    case RuntimeSetRecordLock::unknown: return RuntimeSetExclusiveLock::foreign;
    default: return RuntimeSetExclusiveLock::conflict;
  }
}

RuntimeSetLockReleaseWatch::~RuntimeSetLockReleaseWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void RuntimeSetLockReleaseWatch::pause(const std::string& lockPath, int64_t ms) {
  const int64_t pauseNs = ms * 1000000;
  if (fd_ < 0 && !unavailable_) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    unavailable_ = fd_ < 0;
    random_.seed(static_cast<uint32_t>(platformMonotonicNs() ^ ::getpid()));
  }
  // Pausing again after a pause that ended early means that the early
  // attempt lost to another waiter's. Every waiter wakes at a release, and
  // each attempt creates and syncs a claim: a waiter that lost doubles the
  // spread of its delay after the next wake-up (starting from about the
  // time one attempt takes, up to the whole pause), so that after a few
  // releases the waiters no longer attempt all at once and most of them
  // find the name taken again before they start.
  constexpr int64_t firstSpreadNs = 1000000;
  if (woken_) spreadNs_ = std::min(std::max(2 * spreadNs_, firstSpreadNs), pauseNs);
  woken_ = false;
  const int64_t deadline = platformMonotonicNs() + pauseNs;
  while (fd_ >= 0) {
    // The watch is on the object, not on the directory, so that the claims
    // other waiters create and remove there wake nobody. Its holder's
    // release and a reclaim both rename it away; its deletion counts once
    // nothing holds it open. One event ends the watch: the next round
    // watches whatever object is under the name by then.
    const int watch =
        ::inotify_add_watch(fd_, lockPath.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONESHOT);
    if (watch < 0 && errno == ENOENT) {  // the name is free: attempt at once
      woken_ = true;
      return;
    }
    if (watch < 0) break;
    const Wait waited = waitForEvent(deadline);
    if (waited == Wait::over) return;
    if (waited == Wait::failed) break;
    // The object has left the name; look again after this waiter's delay.
    if (spreadNs_ > 0) {
      const int64_t delay = std::uniform_int_distribution<int64_t>(0, spreadNs_ - 1)(random_);
      const int64_t lookAgain = std::min(platformMonotonicNs() + delay, deadline);
      if (platformWaitUnlessInterrupted(-1, lookAgain) == WaitEnd::interrupt) return;
    }
  }
  (void)platformWaitUnlessInterrupted(-1, deadline);
}

RuntimeSetLockReleaseWatch::Wait RuntimeSetLockReleaseWatch::waitForEvent(int64_t deadlineNs) {
  for (;;) {
    if (platformWaitUnlessInterrupted(fd_, deadlineNs) != WaitEnd::ready) return Wait::over;
    // Only the end of a watch that an earlier event already fired (or
    // whose object was deleted) is no news; any other event is.
    alignas(inotify_event) char events[4096];
    bool news = false;
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Wait::failed;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_IGNORED) == 0) news = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (news) return Wait::event;
  }
}

Result<std::string> platformCreatePrivateMutationRuntimeDirectory() {
  auto created = platformMkdirTemp(platformTemporaryDirectory(), "vantrel-mutation-*", 0700);
  if (!created) return created;
  auto status = platformLstat(*created);
  if (!status || !status->isDirectory() || status->isSymlink() || (status->permissionBits() & 077) != 0) {
    // The directory is refused whatever remains of it; the refusal is the
    // error to report.
    ignoreError(platformRemoveAll(*created));
    return fail("could not create an owner-private mutation runtime snapshot");
  }
  return created;
}

}  // namespace vantrel
