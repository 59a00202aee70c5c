// The readiness check of every launch, made under the runtime-set lock after
// leftovers of interrupted publications have been reconciled.
#pragma once

#include <string>

#include "cache/inventory.h"
#include "core/error.h"
#include "lock/runtime_lock.h"

namespace vantrel {

inline constexpr char readOnlyRuntimeSetNotReadyMessage[] =
    "read-only package-cache directory has no ready runtime set: ";

/// Takes the lock of `directory`, which the caller has created and checked,
/// waiting as acquireRuntimeSetLock does. A directory that vanishes while
/// this process waits (another launcher's clean-up of old versions removed it once its
/// lock was free) is created again and its lock taken afresh, once: the run
/// goes on as a cold start. Errors are those of the steps, unchanged.
[[nodiscard]] Result<runtimeSetLock> acquireVersionDirectoryLock(const std::string& directory);

struct ReadyResult {
  bool ready;
  Status result;
};

/// Creates `directory` (with its parents, 0755) if needed, refuses one that
/// is not a real directory, takes its lock, reconciles, and answers whether
/// the runtime set is ready. `ready` is false whenever an error arose before
/// the check itself; it can be true together with an error when only the
/// release of the lock failed. When the directory is on a read-only file
/// system the lock cannot be taken and the answer is that of
/// requireReadOnlyRuntimeSetReady: ready, or false with its error.
ReadyResult runtimeSetReadyLocked(const std::string& directory, const std::string& binaryName,
                                  const Verifier& verifier);

/// The readiness check of a directory on a read-only file system, made
/// without the lock because nothing can change there: no error when the set
/// is complete, accepted by `verifier` and no backup transaction is left in
/// `directory`. Anything that would need a change (a missing or rejected
/// binary, a transaction to reconcile) gives readOnlyRuntimeSetNotReadyMessage
/// + escapeNonPrintable(directory), keeping `readOnlyCause` (the lock's EROFS
/// error) as its cause. An error of listing the transactions (an unsafe
/// entry) is returned unchanged.
[[nodiscard]] Status requireReadOnlyRuntimeSetReady(const std::string& directory, const std::string& binaryName,
                                                    const Verifier& verifier, const Error& readOnlyCause);

}  // namespace vantrel
