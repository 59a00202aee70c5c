// The lock's operating-system layer: the platform services that the lock,
// the package cache and the mutation snapshot rely on.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "core/error.h"
#include "core/platform_unix.h"

namespace vantrel {

/// Opens a lock object (a regular file, or the directory form) for reading,
/// without following a final symbolic link and without waiting for a FIFO's
/// writer or a device.
[[nodiscard]] Result<File> platformOpenRuntimeSetLockOwner(const std::string& path);

/// Opens "owner.json" inside the directory-form lock open as `directory`,
/// in the same way.
[[nodiscard]] Result<File> platformOpenRuntimeSetLockOwnerAt(const File& directory);

/// Opens the regular lock file under `path` for a contender's judgement:
/// read-write where the file allows it (`writable`), so that it can carry an
/// exclusive record lock, else for reading only; a final symbolic link is
/// never followed.
[[nodiscard]] Result<File> platformOpenRuntimeSetLockToJudge(const std::string& path, bool& writable);

/// True when the status carries the platform's stat record and its link
/// count is exactly 1.
bool platformRuntimeSetFileLinkCountOne(const FileStatus& status);

/// A regular file with exactly one link: what the runtime set, its stage
/// files, backups and markers must be, so that no second name reaches them.
bool platformRuntimeSetSingleLinkFile(const FileStatus& status);

/// Signal-0 probe: alive unless the probe fails with ESRCH; PID <= 0 is dead.
bool platformRuntimeSetLockProcessAlive(int64_t pid);

/// True when `pid` names a process of this PID namespace that has ended but
/// is not yet reaped (a zombie, which still answers signal 0). False when it
/// runs, when there is no such process, and when the kernel cannot tell
/// (no pidfd support, no descriptor left).
bool platformRuntimeSetLockProcessEnded(int64_t pid);

/// The identity of the process that `pid` names in this PID namespace: the
/// inode number of a pidfd for it, which pidfs (Linux 6.9 and later) gives
/// each process once in a boot, so that it tells a holder from whichever
/// process is given its PID later. Empty where the kernel cannot tell (no
/// such process, no pidfd, or pidfds that share one inode).
std::optional<uint64_t> platformRuntimeSetLockProcessIdentity(int64_t pid);

/// Where this process's PID means something: "boot=B;pidns=D:I" with the
/// kernel's boot ID and the device and inode of this process's PID
/// namespace, then ";pidfd=N" with this process's identity where the kernel
/// gives one. A part that cannot be read (no /proc) is left out, so that
/// the text never matches another process's by accident.
std::string platformRuntimeSetLockPidScope();

/// Places a shared open-file-description record lock (F_OFD_SETLK,
/// F_RDLCK) on the whole of `file`, which must be open for reading. The
/// kernel keeps it for as long as the description is open, whoever holds
/// it and however its holder ends; shared locks of two descriptions of one
/// file do not conflict, so a holder can pass it from one descriptor to
/// another without a gap. The error is the system's (ENOLCK, EINVAL, ...)
/// where the file system keeps no such locks.
[[nodiscard]] Status platformHoldRuntimeSetLockRecordLock(const File& file);

/// What the record lock of a lock file says about its holder.
enum class RuntimeSetRecordLock {
  held,     // another open file description holds a record lock on the file
  notHeld,  // no record lock conflicts
  unknown,  // the file system cannot answer (ENOLCK and the like), or the
            // lock in the way is a process-associated one (fcntl F_SETLK,
            // lockf), which launchers never take: another program's, which
            // says nothing about the holder
};

/// Asks (F_OFD_GETLK) whether any other open file description holds a
/// record lock on the file open as `file`. Only an open-file-description
/// lock (the kernel reports its owner's PID as -1) counts as held.
RuntimeSetRecordLock platformRuntimeSetLockRecordLockState(const File& file);

/// The outcome of a contender's exclusive record lock.
enum class RuntimeSetExclusiveLock {
  taken,        // this description alone holds the file now
  conflict,     // another description's record lock is in the way: a live
                // holder's, or another contender's
  foreign,      // a process-associated lock is in the way (another program's)
  unavailable,  // the file system keeps no such locks, or `file` is not
                // open for writing
};

/// Places an exclusive open-file-description record lock (F_OFD_SETLK,
/// F_WRLCK) on the whole of `file` without waiting. It conflicts with every
/// holder's shared lock and with every other contender's exclusive one, and
/// the kernel drops it when the description closes.
RuntimeSetExclusiveLock platformTakeRuntimeSetLockExclusive(const File& file);

/// The fcntl call behind the two functions above; tests replace it to stand
/// for a file system without record locks.
extern std::function<int(int fd, int command, struct flock* lock)> runtimeSetLockRecordLockCall;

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
