#include "cache/readiness.h"

#include <cerrno>

#include "cache/backup.h"
#include "cache/reconcile.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "lock/runtime_lock.h"

namespace vantrel {

namespace {

void traceDirectoryContents(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  if (!names) {
    VANTREL_TRACE("version directory " + directory + " cannot be listed: " + names.error().message());
    return;
  }
  std::string listed;
  for (const std::string& name : *names) listed += (listed.empty() ? "" : ", ") + name;
  VANTREL_TRACE("version directory " + directory + (listed.empty() ? " is empty" : " holds " + listed));
}

ReadyResult checkLocked(const std::string& directory, const std::string& binaryName, const Verifier& verifier,
                        runtimeSetLock* lock) {
  if (auto refreshed = refreshRuntimeSetLock(lock); !refreshed) return {false, refreshed};
  // A set that another launcher was replacing when it died must be rolled
  // back or forward before it can be judged.
  if (auto reconciled = reconcileRuntimeBackups(directory, binaryName, verifier, lock); !reconciled) {
    return {false, reconciled};
  }
  auto ready = runtimeSetReady(directory, binaryName, verifier);
  if (!ready) return {false, fail(std::move(ready.error()))};
  return {*ready, {}};
}

}  // namespace

Result<runtimeSetLock> acquireVersionDirectoryLock(const std::string& directory) {
  auto lock = acquireRuntimeSetLock(directory);
  // Every attempt of the lock creates a claim in the directory, so a
  // directory removed during the wait shows as ENOENT at the next one.
  if (lock || !lock.error().is(ENOENT)) return lock;
  if (auto now = platformLstat(directory); now || !now.error().is(ENOENT)) return lock;
  VANTREL_TRACE("version directory " + directory + " vanished while its lock was awaited; created again");
  if (auto made = platformMkdirAll(directory, 0755); !made) return fail(made.error());
  if (auto safe = requireSafeRuntimeDirectory(directory); !safe) return fail(safe.error());
  return acquireRuntimeSetLock(directory);
}

ReadyResult runtimeSetReadyLocked(const std::string& directory, const std::string& binaryName,
                                  const Verifier& verifier) {
  if (auto made = platformMkdirAll(directory, 0755); !made) return {false, made};
  if (auto safe = requireSafeRuntimeDirectory(directory); !safe) return {false, safe};
  if (traceEnabled()) traceDirectoryContents(directory);
  auto lock = acquireVersionDirectoryLock(directory);
  if (!lock) {
    if (!runtimeSetLockDirectoryReadOnly(lock.error())) return {false, fail(lock.error())};
    VANTREL_TRACE("read-only file system: the set is checked without a lock");
    Status ready = requireReadOnlyRuntimeSetReady(directory, binaryName, verifier, lock.error());
    return {ready.has_value(), std::move(ready)};
  }
  HeldRuntimeSetLock held(std::move(*lock));
  ReadyResult answer = checkLocked(directory, binaryName, verifier, held.get());
  held.releaseInto(answer.result);
  VANTREL_TRACE(!answer.result ? "readiness check failed"
                : answer.ready ? "the runtime set is ready"
                               : "the runtime set is not ready: the release is needed");
  return answer;
}

Status requireReadOnlyRuntimeSetReady(const std::string& directory, const std::string& binaryName,
                                      const Verifier& verifier, const Error& readOnlyCause) {
  // Reconciliation would have to change the directory, so any transaction
  // at all, even one that only awaits its clean-up, leaves the set unusable
  // here; and a launch that found no usable set would download a release
  // that it could never publish.
  auto backups = listRuntimeBackupDirectories(directory, binaryName);
  if (!backups) return fail(backups.error());
  if (backups->empty()) {
    auto ready = runtimeSetReady(directory, binaryName, verifier);
    if (!ready) return fail(std::move(ready.error()));
    if (*ready) return {};
  }
  return fail(Error::withCause(readOnlyRuntimeSetNotReadyMessage + escapeNonPrintable(directory), readOnlyCause));
}

}  // namespace vantrel
