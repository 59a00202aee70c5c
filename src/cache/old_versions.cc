#include "cache/old_versions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "cache/backup.h"
#include "cache/inventory.h"
#include "cache/staged_copy.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"

namespace vantrel {

std::function<void()> oldVersionRemovalObserver;
std::function<int64_t()> oldVersionClock = platformWallClockMs;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool ownedByUser(const FileStatus& status) { return status.hasRecord() && status.record().st_uid == ::geteuid(); }

Result<std::vector<std::string>> sortedNames(const File& directory) {
  auto names = platformReadDirNamesAt(directory);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// What the entries of a directory are, as far as a clean-up is concerned.
enum class Holds { nothing, ours, other };

bool transactionEntry(const std::string& name, const FileStatus& status, const std::string& binaryName) {
  if (name == runtimeBackupRetiredMarker || name == runtimeBackupCleanupMarker) {
    return status.isRegular() && status.size() == 0;
  }
  return runtimeBackupTargetName(name, binaryName) && status.isRegular() && platformRuntimeSetFileLinkCountOne(status);
}

// The names this system puts into a version directory, each only in the
// form it gives them: the binary, the lock file and its transient names,
// stage files, the shared download's claim file, and backup transactions
// holding markers and members alone (checked through `directory`, which the
// entry is in).
bool versionEntry(const File& directory, const std::string& name, const FileStatus& status,
                  const std::string& binaryName) {
  if (name == binaryName) return status.isRegular() && platformRuntimeSetFileLinkCountOne(status);
  if (name == runtimeSetLockFileName || runtimeSetLockTransientName(name) || runtimeStageName(name) ||
      name == sharedDownloadClaimName) {
    return status.isRegular();
  }
  if (!runtimeBackupDirectoryName(name) || !status.isDirectory() || !ownedByUser(status)) return false;
  auto transaction = platformOpenDirectoryAt(directory, name);
  if (!transaction) return false;
  auto names = platformReadDirNamesAt(*transaction);
  if (!names) return false;
  for (const std::string& member : *names) {
    auto memberStatus = platformLstatAt(*transaction, member);
    if (!memberStatus || !transactionEntry(member, *memberStatus, binaryName)) return false;
  }
  return true;
}

Holds holdings(const File& directory, const std::string& binaryName) {
  auto names = platformReadDirNamesAt(directory);
  if (!names) return Holds::other;
  for (const std::string& name : *names) {
    auto status = platformLstatAt(directory, name);
    if (!status || !versionEntry(directory, name, *status, binaryName)) return Holds::other;
  }
  return names->empty() ? Holds::nothing : Holds::ours;
}

// A look at one entry of the cache directory: open when it is a real
// directory of this user that holds nothing but this system's names (for a
// marked directory, possibly nothing at all).
struct Look {
  File directory;
  FileStatus status;  // of the open directory
};

// `why` says what kept the entry when there is no look.
std::optional<Look> lookAt(const File& cache, const std::string& name, bool marked, const std::string& binaryName,
                           const char*& why) {
  why = "not a directory";
  auto entry = platformLstatAt(cache, name);
  if (!entry || !entry->isDirectory()) return std::nullopt;
  why = "another user's";
  if (!ownedByUser(*entry)) return std::nullopt;
  why = "cannot be opened";
  auto directory = platformOpenDirectoryAt(cache, name);
  if (!directory) return std::nullopt;
  // The descriptor is what every later step goes through, so it is the
  // descriptor's directory that has to pass.
  why = "replaced while being looked at";
  auto opened = directory->stat();
  if (!opened || !entry->sameInode(*opened) || !ownedByUser(*opened)) return std::nullopt;
  const Holds holds = holdings(*directory, binaryName);
  why = "holds what a version directory never does";
  if (holds == Holds::other) return std::nullopt;
  why = "empty";
  if (holds == Holds::nothing && !marked) return std::nullopt;
  return Look{std::move(*directory), *opened};
}

bool unused(const FileStatus& status) {
  // A time in the future gives a negative age and never qualifies.
  return oldVersionClock() * 1000000 - status.modifiedNs() >= oldVersionUnusedMs * 1000000;
}

// Empties the directory held open in `look`, whose lock `held` holds,
// leaving only the lock file. Ownership is confirmed before every removal;
// an entry that is not one of this system's names stops the removal.
Status emptyLocked(const Look& look, HeldRuntimeSetLock& held, const std::string& binaryName) {
  auto names = sortedNames(look.directory);
  if (!names) return fail(names.error());
  auto remove = [&](const File& directory, const std::string& name, int flags) -> Status {
    if (auto owned = assertRuntimeSetLockOwner(held.get()); !owned) return owned;
    if (oldVersionRemovalObserver) oldVersionRemovalObserver();
    auto removed = platformUnlinkAt(directory, name, flags);
    // Gone already: a contender's claim that its owner took back.
    if (!removed && removed.error().is(ENOENT)) return {};
    return removed;
  };
  for (const std::string& name : *names) {
    if (name == runtimeSetLockFileName) continue;
    auto status = platformLstatAt(look.directory, name);
    if (!status) {
      if (status.error().is(ENOENT)) continue;
      return fail(status.error());
    }
    if (!versionEntry(look.directory, name, *status, binaryName)) {
      return fail("unexpected entry " + escapeNonPrintable(joinPath({look.directory.name(), name})));
    }
    if (status->isDirectory()) {
      auto transaction = platformOpenDirectoryAt(look.directory, name);
      if (!transaction) return fail(transaction.error());
      auto members = sortedNames(*transaction);
      if (!members) return fail(members.error());
      for (const std::string& member : *members) {
        if (auto removed = remove(*transaction, member, 0); !removed) return removed;
      }
      if (auto removed = remove(look.directory, name, AT_REMOVEDIR); !removed) return removed;
    } else {
      if (auto removed = remove(look.directory, name, 0); !removed) return removed;
    }
  }
  return {};
}

// Removes the entry `name` of the cache directory once its lock is held and
// it has passed every check again.
Status removeLocked(const File& cache, const std::string& name, bool marked, const Look& look, HeldRuntimeSetLock& held,
                    const std::string& binaryName) {
  std::string markedName = name;
  if (!marked) {
    auto token = runtimeSetLockToken();
    if (!token) return fail(token.error());
    markedName = oldVersionRemovalPrefix + name + "-" + *token;
    if (auto owned = assertRuntimeSetLockOwner(held.get()); !owned) return owned;
    if (oldVersionRemovalObserver) oldVersionRemovalObserver();
    // From here on no launcher takes the directory for a version directory:
    // whatever a killed clean-up leaves of it is a marked directory, never
    // a version directory that looks usable but is not.
    if (auto renamed = platformRenameNoReplaceAt(cache, name, markedName); !renamed) return renamed;
    // The lock file moved with its directory.
    held.get()->path = joinPath({cache.name(), markedName, runtimeSetLockFileName});
  }
  if (auto emptied = emptyLocked(look, held, binaryName); !emptied) return emptied;
  if (auto released = held.release(); !released) return released;
  if (oldVersionRemovalObserver) oldVersionRemovalObserver();
  auto removed = platformUnlinkAt(cache, markedName, AT_REMOVEDIR);
  // Between the release and this removal another clean-up may have put its
  // claim into the directory (it removes the directory itself then), or
  // removed it already.
  if (!removed && (removed.error().is(ENOTEMPTY) || removed.error().is(EEXIST) || removed.error().is(ENOENT))) {
    return {};
  }
  return removed;
}

// One entry of the cache directory: kept (no error, nothing changed),
// removed, or the error that kept an entry that qualified from going.
Status removeIfOld(const File& cache, const std::string& name, bool marked, const std::string& binaryName) {
  const std::string path = joinPath({cache.name(), name});
  const char* why = "";
  auto first = lookAt(cache, name, marked, binaryName, why);
  if (!first) {
    VANTREL_TRACE("old version " + path + " kept: " + why);
    return {};
  }
  // Judged before the attempt: taking the lock changes the directory's time.
  if (!marked && !unused(first->status)) {
    VANTREL_TRACE("old version " + path + " kept: used within " + std::to_string(oldVersionUnusedMs / 86400000) +
                  " days");
    return {};
  }
  auto lock = tryAcquireRuntimeSetLock(path);
  if (!lock) {
    if (lock.error().is(ENOENT)) {
      VANTREL_TRACE("old version " + path + " kept: gone meanwhile");
      return {};
    }
    return fail(lock.error());
  }
  if (!*lock) {
    VANTREL_TRACE("old version " + path + " kept: its lock is held, it is in use");
    return {};
  }
  HeldRuntimeSetLock held(std::move(**lock));
  // Until the lock was held anything could have changed: the directory must
  // still be the one judged, the lock held must be the one in it, and what
  // it holds must still be this system's alone.
  auto second = lookAt(cache, name, marked, binaryName, why);
  if (!second || !first->status.sameInode(second->status)) {
    VANTREL_TRACE("old version " + path + " kept: changed while its lock was taken");
    return held.release();
  }
  auto lockInside = platformLstatAt(second->directory, runtimeSetLockFileName);
  auto lockHeld = held.get()->file.stat();
  if (!lockInside || !lockHeld || !lockInside->sameInode(*lockHeld)) {
    VANTREL_TRACE("old version " + path + " kept: the lock taken is not the one inside it");
    return held.release();
  }
  Status result = removeLocked(cache, name, marked, *second, held, binaryName);
  held.releaseInto(result);
  if (result) VANTREL_TRACE("old version " + path + (marked ? " (marked for removal)" : "") + " removed");
  return result;
}

}  // namespace

bool releaseVersionName(std::string_view name) {
  size_t at = 0;
  for (;;) {
    const size_t start = at;
    while (at < name.size() && digit(name[at])) ++at;
    if (at == start) return false;
    if (at == name.size()) return true;
    if (name[at] != '.') break;
    ++at;
  }
  if (name[at] != '-' || at + 1 == name.size()) return false;
  for (const char c : name.substr(at + 1)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !digit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool oldVersionRemovalName(std::string_view name) {
  const std::string_view prefix = oldVersionRemovalPrefix;
  constexpr size_t tokenLength = 2 * runtimeSetLockTokenSize;
  if (!name.starts_with(prefix) || name.size() < prefix.size() + tokenLength + 2) return false;
  const std::string_view token = name.substr(name.size() - tokenLength);
  const std::string_view version = name.substr(prefix.size(), name.size() - prefix.size() - tokenLength - 1);
  return name[name.size() - tokenLength - 1] == '-' && runtimeSetLockTokenValid(token) && releaseVersionName(version);
}

std::vector<Error> removeOldVersionDirectories(const std::string& cacheDirectory, const std::string& ownVersion,
                                               const std::string& binaryName) {
  std::vector<Error> failures;
  auto cache = platformOpen(cacheDirectory, O_RDONLY | O_DIRECTORY);
  auto names = cache ? sortedNames(*cache) : fail(cache.error());
  if (!names) {
    VANTREL_TRACE("old versions not looked for: " + names.error().message());
    return failures;
  }
  VANTREL_TRACE("old versions looked for in " + cacheDirectory);
  for (const std::string& name : *names) {
    // The run is ending; what is left waits for the next cold start.
    if (interruptSignal() != 0) break;
    const bool marked = oldVersionRemovalName(name);
    if (!marked && (!releaseVersionName(name) || name == ownVersion)) continue;
    if (auto removed = removeIfOld(*cache, name, marked, binaryName); !removed) {
      const std::string path = joinPath({cacheDirectory, name});
      failures.push_back(Error::withCause(
          oldVersionNotRemovedPhrase + escapeNonPrintable(path) + ": " + removed.error().message(), removed.error()));
    }
  }
  return failures;
}

}  // namespace vantrel
