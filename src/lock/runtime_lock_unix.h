// The lock's operating-system layer: the platform services that the lock,
// the package cache and the mutation snapshot rely on.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "core/error.h"
#include "core/platform_unix.h"

namespace vantrel {

/// Opens an owner record for reading.
[[nodiscard]] Result<File> platformOpenRuntimeSetLockOwner(const std::string& path);

/// True when the status carries the platform's stat record and its link
/// count is exactly 1.
bool platformRuntimeSetFileLinkCountOne(const FileStatus& status);

/// A regular file with exactly one link: what the runtime set, its stage
/// files, backups and markers must be, so that no second name reaches them.
bool platformRuntimeSetSingleLinkFile(const FileStatus& status);

/// Signal-0 probe: alive unless the probe fails with ESRCH; PID <= 0 is dead.
bool platformRuntimeSetLockProcessAlive(int64_t pid);

/// Lets an acquirer that found the lock busy sleep until the object under
/// the lock's name leaves that name (moved away by its holder's release or
/// a reclaim, or deleted), instead of until its next poll. On Linux this is
/// an inotify watch on that object, set up only once an acquirer has to
/// wait; without inotify (or beyond its per-user limits) it is a plain
/// sleep. The descriptor is close-on-exec and closed with the object. One
/// object serves the pauses of one acquisition.
class RuntimeSetLockReleaseWatch {
 public:
  RuntimeSetLockReleaseWatch() = default;
  ~RuntimeSetLockReleaseWatch();
  RuntimeSetLockReleaseWatch(const RuntimeSetLockReleaseWatch&) = delete;
  RuntimeSetLockReleaseWatch& operator=(const RuntimeSetLockReleaseWatch&) = delete;

  /// Sleeps for at most `ms`. Returns early once the object now under
  /// `lockPath` has left it and the name is still free when looked at
  /// again (after a random delay that grows each time an early attempt of
  /// this acquisition lost to another waiter), and at once when nothing is
  /// under the name or an interrupt arrives (interruptSignal()).
  void pause(const std::string& lockPath, int64_t ms);

 private:
  enum class Wait { event, over, failed };  // over: the pause's end or an interrupt
  Wait waitForEvent(int64_t deadlineNs);

  int fd_ = -1;
  bool unavailable_ = false;
  bool woken_ = false;    // the last pause ended early
  int64_t spreadNs_ = 0;  // delays after a wake-up are drawn from [0, spreadNs_)
  std::minstd_rand random_;
};

/// A new owner-private directory "vantrel-mutation-*" (0700) in the
/// temporary directory.
[[nodiscard]] Result<std::string> platformCreatePrivateMutationRuntimeDirectory();

}  // namespace vantrel
