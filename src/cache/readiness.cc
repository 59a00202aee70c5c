#include "cache/readiness.h"

#include "cache/reconcile.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock.h"

namespace vantrel {

namespace {

ReadyResult checkLocked(const std::string& directory, const std::string& binaryName, const Verifier& verifier,
                        runtimeSetLock* lock) {
  if (auto refreshed = refreshRuntimeSetLock(lock); !refreshed) return {false, refreshed};
  // A set that another launcher was replacing when it died must be rolled
  // back or forward before it can be judged.
  if (auto reconciled = reconcileRuntimeBackups(directory, binaryName, verifier, lock); !reconciled) {
    return {false, reconciled};
  }
  return {runtimeSetReady(directory, binaryName, verifier), {}};
}

}  // namespace

ReadyResult runtimeSetReadyLocked(const std::string& directory, const std::string& binaryName,
                                  const Verifier& verifier) {
  if (auto made = platformMkdirAll(directory, 0755); !made) return {false, made};
  if (auto safe = requireSafeRuntimeDirectory(directory); !safe) return {false, safe};
  auto lock = acquireRuntimeSetLock(directory);
  if (!lock) return {false, fail(lock.error())};
  ReadyResult answer = checkLocked(directory, binaryName, verifier, &*lock);
  attachRuntimeLockReleaseError(answer.result, releaseRuntimeSetLock(&*lock));
  return answer;
}

}  // namespace vantrel
