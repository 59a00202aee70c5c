#include "cache/reconcile.h"

#include <map>
#include <vector>

#include "cache/backup.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/trace.h"

namespace vantrel {

namespace {

Status discardAll(std::vector<runtimeBackupTransaction>& backups, runtimeSetLock* lock) {
  for (runtimeBackupTransaction& backup : backups) {
    if (auto discarded = cleanupRuntimeBackup(backup, lock); !discarded) return discarded;
  }
  return {};
}

// Retired: everything present now was installed by the publication that made
// the transaction (or put there by an earlier, interrupted restore), so it
// goes. The binary is removed first, so that a launch interrupted here finds
// the set incomplete rather than half-replaced.
Status removeInstalledTargets(std::map<std::string, std::string>& targets, const std::string& binaryName,
                              runtimeSetLock* lock) {
  if (auto binary = targets.find(binaryName); binary != targets.end()) {
    if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
    if (auto removed = platformUnlink(binary->second); !removed) return removed;
    targets.erase(binary);
  }
  for (const auto& [name, path] : targets) {
    if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
    if (auto removed = platformUnlink(path); !removed) return removed;
  }
  return {};
}

// Open: nothing new has been installed yet, so a present target that differs
// from its member came from somewhere else and must not be overwritten.
Status requireNoConflict(const runtimeBackupTransaction& backup, const std::map<std::string, std::string>& targets) {
  for (const auto& [name, member] : backup.files) {
    auto target = targets.find(name);
    if (target != targets.end() && !pathMatchesSHA256(target->second, member.digest)) {
      return fail(backupConflictMessage + name);
    }
  }
  return {};
}

Status rollBack(runtimeBackupTransaction& backup, const std::string& directory, const std::string& binaryName,
                runtimeSetLock* lock) {
  auto targets = currentRuntimeTargets(directory, binaryName);
  if (!targets) return fail(targets.error());
  Status cleared =
      backup.retired ? removeInstalledTargets(*targets, binaryName, lock) : requireNoConflict(backup, *targets);
  if (!cleared) return cleared;

  // The binary goes back last: until it is in place the set stays
  // incomplete, so no launch can run a binary whose companions are missing.
  std::vector<std::string> restoreNames;
  for (const auto& [name, member] : backup.files) {
    if (name != binaryName) restoreNames.push_back(name);
  }
  if (backup.files.contains(binaryName)) restoreNames.push_back(binaryName);
  for (const std::string& name : restoreNames) {
    const runtimeBackupFile& member = backup.files.at(name);
    const std::string target = joinPath({directory, name});
    if (pathMatchesSHA256(target, member.digest)) continue;
    if (auto restored = copyRuntimeBackupFile(member, target, name == binaryName, lock); !restored) return restored;
  }
  for (const auto& [name, member] : backup.files) {
    // The transaction stays until every member is back byte for byte, so a
    // later launch can try again.
    if (!pathMatchesSHA256(joinPath({directory, name}), member.digest)) return fail(backupRestoreFailedMessage + name);
  }
  return cleanupRuntimeBackup(backup, lock);
}

}  // namespace

Status reconcileRuntimeBackups(const std::string& directory, const std::string& binaryName, const Verifier& verifier,
                               runtimeSetLock* lock) {
  // Whether to roll forward or back is decided by a candidate check; one cut
  // short by an interrupt would roll back a good set. Reconciliation runs to
  // its end and the interrupt is acted on afterwards.
  const InterruptDeferral deferral;
  if (auto refreshed = refreshRuntimeSetLock(lock); !refreshed) return refreshed;
  // Listing inspects every transaction before any is touched, so one unsafe
  // entry stops reconciliation while everything is still as it was found.
  auto backups = listRuntimeBackupDirectories(directory, binaryName);
  if (!backups) return fail(backups.error());

  std::vector<runtimeBackupTransaction> remaining;
  for (runtimeBackupTransaction& backup : *backups) {
    VANTREL_TRACE("reconciliation: backup transaction " + backup.path + " (" + std::to_string(backup.files.size()) +
                  " members" + (backup.retired ? ", retired" : "") + (backup.cleanupOnly ? ", clean-up only" : "") +
                  ")");
    if (backup.cleanupOnly) {
      if (auto discarded = cleanupRuntimeBackup(backup, lock); !discarded) return discarded;
    } else {
      remaining.push_back(std::move(backup));
    }
  }
  if (remaining.empty()) return {};

  // The current set stands: whatever the backups hold is no longer needed.
  auto ready = runtimeSetReady(directory, binaryName, verifier);
  if (!ready) return fail(std::move(ready.error()));
  if (*ready) {
    VANTREL_TRACE("reconciliation: the current set is ready; discarding the transactions (rolled forward)");
    return discardAll(remaining, lock);
  }

  std::vector<runtimeBackupTransaction> pending;
  for (runtimeBackupTransaction& backup : remaining) {
    // An open transaction without members was reserved but never used.
    if (!backup.retired && backup.files.empty()) {
      if (auto discarded = cleanupRuntimeBackup(backup, lock); !discarded) return discarded;
    } else {
      pending.push_back(std::move(backup));
    }
  }
  if (pending.empty()) return {};
  // Transaction names say nothing about age, so there is no telling which of
  // several holds the right files.
  if (pending.size() > 1) return fail(multiplePendingBackupsMessage);
  VANTREL_TRACE("reconciliation: the current set is not ready; rolling back " + pending.front().path);
  return rollBack(pending.front(), directory, binaryName, lock);
}

}  // namespace vantrel
