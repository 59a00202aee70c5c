#include "lock/runtime_lock_unix.h"

#include <signal.h>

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
