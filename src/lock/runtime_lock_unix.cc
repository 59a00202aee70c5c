#include "lock/runtime_lock_unix.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {

Result<File> platformOpenRuntimeSetLockOwner(const std::string& path) { return platformOpen(path, O_RDONLY); }

bool platformRuntimeSetFileLinkCountOne(const FileStatus& status) {
  return status.hasRecord() && status.record().st_nlink == 1;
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

RuntimeSetLockReleaseWatch::~RuntimeSetLockReleaseWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void RuntimeSetLockReleaseWatch::pause(const std::string& lockPath, int64_t ms) {
  if (fd_ < 0 && !unavailable_) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    unavailable_ = fd_ < 0;
  }
  if (fd_ >= 0) {
    // The watch is on the object, not on the directory, so that the claims
    // other waiters create and remove there wake nobody. Its holder's
    // release and a reclaim both rename it away; its deletion counts once
    // nothing holds it open. One event ends the watch: the next pause
    // watches whatever object is under the name by then.
    const int watch =
        ::inotify_add_watch(fd_, lockPath.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONESHOT);
    if (watch < 0 && errno == ENOENT) return;  // the name is free already
    if (watch >= 0 && waitForEvent(ms)) return;
  }
  platformSleepNs(ms * 1000000);
}

bool RuntimeSetLockReleaseWatch::waitForEvent(int64_t ms) {
  const int64_t deadline = platformMonotonicNs() + ms * 1000000;
  for (;;) {
    const int64_t left = deadline - platformMonotonicNs();
    if (left <= 0) return true;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>((left + 999999) / 1000000));
    if (ready < 0 && errno != EINTR) return false;  // the caller sleeps instead
    if (ready <= 0) continue;
    // Only the end of a watch that an earlier event already fired (or
    // whose object was deleted) is no news; any other event is.
    alignas(inotify_event) char events[4096];
    bool news = false;
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_IGNORED) == 0) news = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (news) return true;
  }
}

Result<std::string> platformCreatePrivateMutationRuntimeDirectory() {
  auto created = platformMkdirTemp(platformTemporaryDirectory(), "vantrel-mutation-*", 0700);
  if (!created) return created;
  auto status = platformLstat(*created);
  if (!status || !status->isDirectory() || status->isSymlink() || (status->permissionBits() & 077) != 0) {
    (void)platformRemoveAll(*created);
    return fail("could not create an owner-private mutation runtime snapshot");
  }
  return created;
}

}  // namespace vantrel
