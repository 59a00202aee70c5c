#include "lock/wait_notice.h"

#include <unistd.h>

#include "core/platform_unix.h"

namespace vantrel {

std::string runtimeSetLockWaitNoticeLine(const std::optional<runtimeSetLockOwnerRecord>& owner) {
  // A PID from another PID namespace or boot names some other process here,
  // or none, so the notice says where the number belongs.
  const std::string where =
      owner && !runtimeSetLockOwnerInThisNamespace(*owner) ? " in another PID namespace or boot" : "";
  const std::string holder =
      owner ? "another vantrel (pid " + std::to_string(owner->PID) + where + ")" : "another vantrel";
  return "vantrel: waiting for " + holder + " to finish with the package cache...\n";
}

RuntimeSetLockWaitNotice::RuntimeSetLockWaitNotice(std::string lockPath)
    : lockPath_(std::move(lockPath)), startedMs_(runtimeSetLockElapsedClock()) {}

void RuntimeSetLockWaitNotice::stillBusy() {
  if (settled_ || runtimeSetLockElapsedClock() - startedMs_ < runtimeSetLockWaitNoticeMs) return;
  settled_ = true;
  // In a log or a pipe a waiting launcher stays silent, as the progress
  // meter does; its error line, if it times out, says all there is.
  if (::isatty(STDERR_FILENO) != 1) return;
  // The owner is read only now: the holder may have changed during the
  // wait, and a lock without a valid record is still a lock to wait for.
  platformWriteText(STDERR_FILENO, runtimeSetLockWaitNoticeLine(runtimeSetLockOwner(lockPath_)));
}

}  // namespace vantrel
