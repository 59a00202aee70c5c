#include "cache/backup.h"

#include <algorithm>

#include "cache/inventory.h"
#include "cache/staged_copy.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "lock/runtime_lock_unix.h"

namespace vantrel {

std::function<Status(const std::string& stage, const std::string& path)> runtimeBackupCrashObserver;

namespace {

bool emptyRegularRuntimeFile(const FileStatus& status) {
  return platformRuntimeSetSingleLinkFile(status) && status.size() == 0;
}

Result<std::vector<std::string>> sortedNames(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  if (!names) return fail(names.error());
  std::sort(names->begin(), names->end());
  return names;
}

}  // namespace

bool runtimeBackupDirectoryName(const std::string& name) {
  const std::string_view prefix = runtimeBackupPrefix;
  if (!name.starts_with(prefix)) return false;
  return runtimeSetLockTokenValid(std::string_view(name).substr(prefix.size()));
}

bool runtimeBackupTargetName(const std::string& name, const std::string& binaryName) { return name == binaryName; }

Result<std::string> createRuntimeBackupDirectory(const std::string& directory) {
  auto made = platformCreateUnderFreshName<std::string>(runtimeBackupReserveAttempts, [&]() -> Result<std::string> {
    auto token = runtimeSetLockToken();
    if (!token) return fail(token.error());
    std::string path = joinPath({directory, runtimeBackupPrefix + *token});
    if (auto created = platformMkdir(path, 0700); !created) return fail(created.error());
    return path;
  });
  if (!made && made.error().is(EEXIST)) return fail(backupReserveFailedMessage);
  return made;
}

Status createRuntimeBackupMarker(const std::string& backupDirectory, const std::string& name) {
  auto marker = platformOpen(joinPath({backupDirectory, name}), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!marker) return fail(marker.error());
  // The marker is a promise to every later launch about the state of the
  // transaction, so it must be on stable storage before anything relies on it.
  Status synced = marker->sync();
  Status closed = marker->close();
  if (!synced) return synced;
  return closed;
}

Result<runtimeBackupTransaction> inspectRuntimeBackupDirectory(const std::string& directory,
                                                               const std::string& entryName,
                                                               const std::string& binaryName) {
  const std::string backupDirectory = joinPath({directory, entryName});
  auto status = platformLstat(backupDirectory);
  if (!status || !status->isDirectory()) return fail(unsafeBackupMessage + escapeNonPrintable(backupDirectory));

  runtimeBackupTransaction backup;
  backup.path = backupDirectory;
  auto names = sortedNames(backupDirectory);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    const std::string entryPath = joinPath({backupDirectory, name});
    auto entry = platformLstat(entryPath);
    if (!entry) return fail(entry.error());
    if (name == runtimeBackupRetiredMarker || name == runtimeBackupCleanupMarker) {
      if (!emptyRegularRuntimeFile(*entry)) return fail(unsafeBackupMarkerMessage + escapeNonPrintable(entryPath));
      (name == runtimeBackupRetiredMarker ? backup.retired : backup.cleanupOnly) = true;
      continue;
    }
    if (!runtimeBackupTargetName(name, binaryName) || !platformRuntimeSetSingleLinkFile(*entry)) {
      return fail(unsafeBackupMemberMessage + escapeNonPrintable(entryPath));
    }
    auto digest = fileSHA256(entryPath);
    if (!digest) return fail(digest.error());
    backup.files[name] = runtimeBackupFile{entryPath, *digest};
  }
  return backup;
}

Result<std::vector<runtimeBackupTransaction>> listRuntimeBackupDirectories(const std::string& directory,
                                                                           const std::string& binaryName) {
  auto names = sortedNames(directory);
  if (!names) return fail(names.error());
  std::vector<runtimeBackupTransaction> backups;
  for (const std::string& name : *names) {
    // A valid name is inspected whatever its type, so that a file or link
    // posing as a transaction is refused rather than passed over.
    if (!runtimeBackupDirectoryName(name)) continue;
    auto backup = inspectRuntimeBackupDirectory(directory, name, binaryName);
    if (!backup) return fail(backup.error());
    backups.push_back(std::move(*backup));
  }
  return backups;
}

Result<std::map<std::string, std::string>> currentRuntimeTargets(const std::string& directory,
                                                                 const std::string& binaryName) {
  auto names = sortedNames(directory);
  if (!names) return fail(names.error());
  std::map<std::string, std::string> targets;
  for (const std::string& name : *names) {
    if (!runtimeBackupTargetName(name, binaryName)) continue;
    std::string path = joinPath({directory, name});
    auto status = platformLstat(path);
    if (!status || !platformRuntimeSetSingleLinkFile(*status))
      return fail(unsafeTargetMessage + escapeNonPrintable(path));
    targets[name] = std::move(path);
  }
  return targets;
}

Status cleanupRuntimeBackup(runtimeBackupTransaction& backup, runtimeSetLock* lock) {
  if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
  if (!backup.cleanupOnly) {
    // From this marker on, no later launch restores from this transaction,
    // so a discard interrupted after it removed a member cannot be mistaken
    // for a complete backup.
    if (auto marked = createRuntimeBackupMarker(backup.path, runtimeBackupCleanupMarker); !marked) return marked;
    backup.cleanupOnly = true;
  }
  // std::map iterates in ascending byte order of the member names.
  for (const auto& [name, member] : backup.files) {
    if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
    // A member that no longer holds what was inspected may be someone's only
    // copy of something else: leave it for a person.
    if (!pathMatchesSHA256(member.path, member.digest)) return fail(backupMemberChangedMessage + name);
    if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
    if (auto removed = platformUnlink(member.path); !removed) return removed;
    if (runtimeBackupCrashObserver) {
      if (auto observed = runtimeBackupCrashObserver("cleanup-member-removed", member.path); !observed) {
        return observed;
      }
    }
  }
  if (backup.retired) {
    if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
    if (auto removed = platformUnlink(joinPath({backup.path, runtimeBackupRetiredMarker})); !removed) return removed;
  }
  if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
  if (auto removed = platformUnlink(joinPath({backup.path, runtimeBackupCleanupMarker})); !removed) return removed;
  return platformRmdir(backup.path);
}

namespace {

Status installStagedMember(const runtimeBackupFile& member, const std::string& staged, const std::string& target,
                           runtimeSetLock* lock) {
  auto stagedDigest = fileSHA256(staged);
  if (!stagedDigest) return fail(stagedDigest.error());
  // The member may have changed while it was copied; only a byte-for-byte
  // copy of what was inspected may replace the target.
  if (*stagedDigest != member.digest) return fail(backupRestoreChangedMessage);
  if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
  return platformRename(staged, target);
}

}  // namespace

Status copyRuntimeBackupFile(const runtimeBackupFile& member, const std::string& target, bool executable,
                             runtimeSetLock* lock) {
  auto staged =
      copyRuntimeStage(member.path, dirName(target), executable, [lock]() { return refreshRuntimeSetLock(lock); });
  if (!staged) return fail(staged.error());
  Status installed = installStagedMember(member, *staged, target, lock);
  // After a successful rename the stage name is gone and this does nothing;
  // a stage file left by a failed removal is never part of a runtime set.
  ignoreError(platformUnlink(*staged));
  return installed;
}

}  // namespace vantrel
