// The notice a launcher gives on a terminal when another launcher keeps it
// waiting for the runtime-set lock, so that a user who sees nothing happen
// knows why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lock/runtime_lock.h"

namespace vantrel {

/// How long a wait lasts before the notice is given.
inline constexpr int64_t runtimeSetLockWaitNoticeMs = 1000;

/// "vantrel: waiting for another vantrel (pid N) to finish with the package
/// cache..." with the owner record's PID, "(pid N in another PID namespace
/// or boot)" when the record comes from elsewhere, or the same without the
/// parenthesis when there is no valid record; one line, its newline included.
std::string runtimeSetLockWaitNoticeLine(const std::optional<runtimeSetLockOwnerRecord>& owner);

/// One acquisition's wait for the lock at `lockPath`, from its first attempt.
class RuntimeSetLockWaitNotice {
 public:
  explicit RuntimeSetLockWaitNotice(std::string lockPath);

  /// The lock was found busy once more. Once the wait has lasted
  /// runtimeSetLockWaitNoticeMs, and
  /// only when standard error is a terminal, writes the notice line naming
  /// the current owner; never more than once.
  void stillBusy();

 private:
  std::string lockPath_;
  int64_t startedMs_;
  bool settled_ = false;  // the notice was written, or it will never be
};

}  // namespace vantrel
