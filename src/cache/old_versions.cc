#include "cache/old_versions.h"

#include <sys/stat.h>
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
std::function<int64_t()> oldVersionElapsedClock = [] { return platformMonotonicNs() / 1000000; };

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool ownedByUser(const FileStatus& status) { return status.hasRecord() && status.record().st_uid == ::geteuid(); }

Result<std::vector<std::string>> sortedNames(const File& directory) {
  auto names = platformReadDirNamesAt(directory);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// Where the clean-up may act: on the cache directory's own file system and
// mount, never across a mount point. The device number alone does not tell
// a bind mount of a directory of the same file system; where no mount ID
// can be had, it is all there is.
struct Place {
  dev_t device = 0;
  std::optional<uint64_t> mount;

  bool holds(const FileStatus& status, std::optional<uint64_t> mountOfIt) const {
    return status.hasRecord() && status.record().st_dev == device && (!mount || !mountOfIt || *mount == *mountOfIt);
  }
};

// What the entries of a directory are, as far as a clean-up is concerned.
enum class Holds { nothing, ours, other };

bool transactionEntry(const std::string& name, const FileStatus& status, const std::string& binaryName) {
  if (name == runtimeBackupRetiredMarker || name == runtimeBackupCleanupMarker) {
    return status.isRegular() && status.size() == 0;
  }
  return runtimeBackupTargetName(name, binaryName) && status.isRegular() && platformRuntimeSetFileLinkCountOne(status);
}

// Opens the backup transaction `name` of `directory`, whose status was
// `status`, as long as it is still that directory and on the same mount.
Result<File> openTransaction(const File& directory, const std::string& name, const FileStatus& status,
                             const Place& place) {
  auto transaction = platformOpenDirectoryAt(directory, name);
  if (!transaction) return transaction;
  auto opened = transaction->stat();
  if (!opened || !opened->sameInode(status) || !place.holds(*opened, platformMountIdAt(*transaction))) {
    return fail("changed while being looked at: " + escapeNonPrintable(transaction->name()));
  }
  return transaction;
}

// The names this system puts into a version directory, each only in the
// form it gives them: the binary, the lock file and its transient names,
// stage files, the shared download's claim file, and backup transactions
// holding markers and members alone (checked through `directory`, which the
// entry is in). The lock's name must be a regular file: a directory there
// (the directory form, which this system never creates) is not ours.
bool versionEntry(const File& directory, const std::string& name, const FileStatus& status,
                  const std::string& binaryName, const Place& place) {
  if (!place.holds(status, std::nullopt)) return false;
  if (name == binaryName) return status.isRegular() && platformRuntimeSetFileLinkCountOne(status);
  if (name == runtimeSetLockFileName || runtimeSetLockTransientName(name) || runtimeStageName(name) ||
      name == sharedDownloadClaimName) {
    return status.isRegular();
  }
  if (!runtimeBackupDirectoryName(name) || !status.isDirectory() || !ownedByUser(status)) return false;
  auto transaction = openTransaction(directory, name, status, place);
  if (!transaction) return false;
  auto names = platformReadDirNamesAt(*transaction);
  if (!names) return false;
  for (const std::string& member : *names) {
    auto memberStatus = platformLstatAt(*transaction, member);
    if (!memberStatus || !place.holds(*memberStatus, std::nullopt) ||
        !transactionEntry(member, *memberStatus, binaryName)) {
      return false;
    }
  }
  return true;
}

Holds holdings(const File& directory, const std::string& binaryName, const Place& place) {
  auto names = platformReadDirNamesAt(directory);
  if (!names) return Holds::other;
  for (const std::string& name : *names) {
    auto status = platformLstatAt(directory, name);
    if (!status || !versionEntry(directory, name, *status, binaryName, place)) return Holds::other;
  }
  return names->empty() ? Holds::nothing : Holds::ours;
}

// The one look at an entry of the cache directory: the directory opened
// once, without following a symbolic link, and every later step taken
// through that descriptor.
struct Look {
  File directory;
  FileStatus status;  // of the open directory
};

// True while the cache directory's `name` is still the directory judged.
bool stillUnderName(const File& cache, const std::string& name, const Look& look) {
  auto current = platformLstatAt(cache, name);
  return current && current->isDirectory() && current->sameInode(look.status);
}

// The checks of a look that are made again once the lock is held: the
// directory is still under its name in the cache, and holds nothing but
// this system's names (for a marked directory, possibly nothing at all).
bool judgedAgain(const File& cache, const Place& place, const std::string& name, bool marked,
                 const std::string& binaryName, const Look& look, const char*& why) {
  why = "replaced";
  if (!stillUnderName(cache, name, look)) return false;
  const Holds holds = holdings(look.directory, binaryName, place);
  why = "holds what a version directory never does";
  if (holds == Holds::other) return false;
  why = "empty";
  return holds != Holds::nothing || marked;
}

// `why` says what kept the entry when there is no look.
std::optional<Look> lookAt(const File& cache, const Place& place, const std::string& name, bool marked,
                           const std::string& binaryName, const char*& why) {
  why = "not a directory";
  auto entry = platformLstatAt(cache, name);
  if (!entry || !entry->isDirectory()) return std::nullopt;
  why = "another user's";
  if (!ownedByUser(*entry)) return std::nullopt;
  why = "on another file system or mount";
  if (!place.holds(*entry, platformMountIdAt(cache, name))) return std::nullopt;
  why = "cannot be opened";
  auto directory = platformOpenDirectoryAt(cache, name);
  if (!directory) return std::nullopt;
  // The descriptor is what every later step goes through, so it is the
  // descriptor's directory that has to pass.
  why = "replaced while being looked at";
  auto opened = directory->stat();
  if (!opened || !entry->sameInode(*opened) || !ownedByUser(*opened) ||
      !place.holds(*opened, platformMountIdAt(*directory))) {
    return std::nullopt;
  }
  Look look{std::move(*directory), *opened};
  if (!judgedAgain(cache, place, name, marked, binaryName, look, why)) return std::nullopt;
  return look;
}

bool unused(const FileStatus& status) {
  // A time in the future never qualifies, however far ahead it is.
  const int64_t modified = status.modifiedMs();
  const int64_t now = oldVersionClock();
  return modified <= now && now - modified >= oldVersionUnusedMs;
}

// Removes `name` from `directory` once the lock is confirmed and the entry
// is still the one judged (`judged`, its status when it was checked).
Status removeJudged(const File& directory, const std::string& name, const FileStatus& judged, int flags,
                    HeldRuntimeSetLock& held) {
  if (auto owned = assertRuntimeSetLockOwner(held.get()); !owned) return owned;
  if (oldVersionRemovalObserver) oldVersionRemovalObserver();
  auto current = platformLstatAt(directory, name);
  // Gone already: a contender's claim that its owner took back.
  if (!current && current.error().is(ENOENT)) return {};
  if (!current) return fail(current.error());
  if (!current->sameInode(judged) || current->typeBits() != judged.typeBits()) {
    return fail("changed before its removal: " + escapeNonPrintable(joinPath({directory.name(), name})));
  }
  auto removed = platformUnlinkAt(directory, name, flags);
  if (!removed && removed.error().is(ENOENT)) return {};
  return removed;
}

// Empties the directory held open in `look`, whose lock `held` holds,
// leaving only the lock file. Every entry is checked again just before it
// is removed; an entry that is not one of this system's names, or not the
// one judged, stops the removal.
Status emptyLocked(const Look& look, const Place& place, HeldRuntimeSetLock& held, const std::string& binaryName) {
  auto names = sortedNames(look.directory);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    if (name == runtimeSetLockFileName) continue;
    auto status = platformLstatAt(look.directory, name);
    if (!status) {
      if (status.error().is(ENOENT)) continue;
      return fail(status.error());
    }
    if (!versionEntry(look.directory, name, *status, binaryName, place)) {
      return fail("unexpected entry " + escapeNonPrintable(joinPath({look.directory.name(), name})));
    }
    if (status->isDirectory()) {
      auto transaction = openTransaction(look.directory, name, *status, place);
      if (!transaction) return fail(transaction.error());
      auto members = sortedNames(*transaction);
      if (!members) return fail(members.error());
      for (const std::string& member : *members) {
        auto memberStatus = platformLstatAt(*transaction, member);
        if (!memberStatus || !place.holds(*memberStatus, std::nullopt) ||
            !transactionEntry(member, *memberStatus, binaryName)) {
          return fail("unexpected entry " + escapeNonPrintable(joinPath({transaction->name(), member})));
        }
        if (auto removed = removeJudged(*transaction, member, *memberStatus, 0, held); !removed) return removed;
      }
      if (auto removed = removeJudged(look.directory, name, *status, AT_REMOVEDIR, held); !removed) return removed;
    } else {
      if (auto removed = removeJudged(look.directory, name, *status, 0, held); !removed) return removed;
    }
  }
  return {};
}

// The outcome of one entry: kept (nothing changed), removed, or the error
// that kept an entry that qualified from going.
enum class Outcome { kept, removed };

// Removes the entry `name` of the cache directory once its lock is held and
// it has passed every check again.
Result<Outcome> removeLocked(const File& cache, const Place& place, const std::string& name, bool marked,
                             const Look& look, HeldRuntimeSetLock& held, const std::string& binaryName) {
  const std::string path = joinPath({cache.name(), name});
  std::string markedName = name;
  if (!marked) {
    auto token = runtimeSetLockToken();
    if (!token) return fail(token.error());
    markedName = oldVersionRemovalPrefix + name + "-" + *token;
    if (auto owned = assertRuntimeSetLockOwner(held.get()); !owned) return fail(owned.error());
    if (!stillUnderName(cache, name, look)) {
      VANTREL_TRACE("old version " + path + " kept: replaced just before its rename");
      return Outcome::kept;
    }
    if (oldVersionRemovalObserver) oldVersionRemovalObserver();
    // From here on no launcher takes the directory for a version directory:
    // whatever a killed clean-up leaves of it is a marked directory, never
    // a version directory that looks usable but is not.
    if (auto renamed = platformRenameNoReplaceAt(cache, name, markedName); !renamed) return fail(renamed.error());
    // The rename went by name: what moved must be the directory judged.
    if (!stillUnderName(cache, markedName, look)) {
      if (auto back = platformRenameNoReplaceAt(cache, markedName, name); !back) return fail(back.error());
      VANTREL_TRACE("old version " + path + " kept: replaced just before its rename, renamed back");
      return Outcome::kept;
    }
  }
  if (auto emptied = emptyLocked(look, place, held, binaryName); !emptied) return fail(emptied.error());
  if (auto released = held.release(); !released) return fail(released.error());
  if (oldVersionRemovalObserver) oldVersionRemovalObserver();
  if (!stillUnderName(cache, markedName, look)) return Outcome::removed;  // another clean-up's work now
  auto removed = platformUnlinkAt(cache, markedName, AT_REMOVEDIR);
  // Between the release and this removal another clean-up may have put its
  // claim into the directory (it removes the directory itself then), or
  // removed it already.
  if (!removed && !(removed.error().is(ENOTEMPTY) || removed.error().is(EEXIST) || removed.error().is(ENOENT))) {
    return fail(removed.error());
  }
  return Outcome::removed;
}

// The lock of the directory open in `look`, named through that descriptor
// (/proc/self/fd), so that the lock is taken in the very directory judged,
// whatever its name in the cache leads to meanwhile; empty where /proc
// does not show it.
std::string lockDirectoryOf(const Look& look) {
  const std::string through = "/proc/self/fd/" + std::to_string(look.directory.fd());
  auto status = platformStat(through);
  if (!status || !status->sameInode(look.status)) return "";
  return through;
}

// An error of the lock names the directory by its descriptor's name; the
// user knows it by its path in the cache.
Error named(const Error& error, const std::string& through, const std::string& path) {
  std::string message = error.message();
  for (size_t at = 0; !through.empty() && (at = message.find(through, at)) != std::string::npos;) {
    message.replace(at, through.size(), path);
    at += path.size();
  }
  return Error::withCause(std::move(message), error);
}

Result<Outcome> removeIfOld(const File& cache, const Place& place, const std::string& name, bool marked,
                            const std::string& binaryName) {
  const std::string path = joinPath({cache.name(), name});
  const char* why = "";
  auto look = lookAt(cache, place, name, marked, binaryName, why);
  if (!look) {
    VANTREL_TRACE("old version " + path + " kept: " + why);
    return Outcome::kept;
  }
  // Judged before the attempt: taking the lock changes the directory's time.
  if (!marked && !unused(look->status)) {
    VANTREL_TRACE("old version " + path + " kept: used within " + std::to_string(oldVersionUnusedMs / 86400000) +
                  " days");
    return Outcome::kept;
  }
  const std::string through = lockDirectoryOf(*look);
  if (through.empty()) {
    VANTREL_TRACE("old version " + path + " kept: its lock cannot be taken through the directory judged (no /proc)");
    return Outcome::kept;
  }
  auto lock = tryAcquireRuntimeSetLock(through);
  if (!lock) {
    if (lock.error().is(ENOENT)) {
      VANTREL_TRACE("old version " + path + " kept: gone meanwhile");
      return Outcome::kept;
    }
    return fail(named(lock.error(), through, path));
  }
  if (!*lock) {
    VANTREL_TRACE("old version " + path + " kept: its lock is held, it is in use");
    return Outcome::kept;
  }
  HeldRuntimeSetLock held(std::move(**lock));
  // Until the lock was held anything could have changed: the directory must
  // still be under its name, the lock held must be the one in it, and what
  // it holds must still be this system's alone.
  if (!judgedAgain(cache, place, name, marked, binaryName, *look, why)) {
    VANTREL_TRACE("old version " + path + " kept: changed while its lock was taken (" + why + ")");
    if (auto released = held.release(); !released) return fail(named(released.error(), through, path));
    return Outcome::kept;
  }
  auto lockInside = platformLstatAt(look->directory, runtimeSetLockFileName);
  auto lockHeld = held.get()->file.stat();
  if (!lockInside || !lockHeld || !lockInside->sameInode(*lockHeld)) {
    VANTREL_TRACE("old version " + path + " kept: the lock taken is not the one inside it");
    if (auto released = held.release(); !released) return fail(named(released.error(), through, path));
    return Outcome::kept;
  }
  auto outcome = removeLocked(cache, place, name, marked, *look, held, binaryName);
  Status result = outcome ? Status() : fail(outcome.error());
  held.releaseInto(result);
  if (!result) return fail(named(result.error(), through, path));
  if (*outcome == Outcome::removed) {
    VANTREL_TRACE("old version " + path + (marked ? " (marked for removal)" : "") + " removed");
  }
  return *outcome;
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
  auto cacheStatus = cache ? cache->stat() : fail(cache.error());
  if (!names || !cacheStatus) {
    VANTREL_TRACE("old versions not looked for: " + (names ? cacheStatus.error() : names.error()).message());
    return failures;
  }
  const Place place{cacheStatus->record().st_dev, platformMountIdAt(*cache)};
  VANTREL_TRACE("old versions looked for in " + cacheDirectory);
  // The clean-up runs before the tool starts: it does a few siblings per
  // run, and leaves the rest to later runs.
  const int64_t deadline = oldVersionElapsedClock() + oldVersionWorkMs;
  int removed = 0;
  for (size_t at = 0; at < names->size(); ++at) {
    const std::string& name = (*names)[at];
    const bool marked = oldVersionRemovalName(name);
    if (!marked && (!releaseVersionName(name) || name == ownVersion)) continue;
    // The run is ending; what is left waits for the next cold start.
    if (interruptSignal() != 0) break;
    if (removed == oldVersionRemovalsPerRun || oldVersionElapsedClock() >= deadline) {
      size_t left = 0;
      for (size_t rest = at; rest < names->size(); ++rest) {
        const std::string& other = (*names)[rest];
        if (oldVersionRemovalName(other) || (releaseVersionName(other) && other != ownVersion)) ++left;
      }
      VANTREL_TRACE("old versions: " + std::to_string(left) + " not looked at, left for a later run (" +
                    (removed == oldVersionRemovalsPerRun ? std::to_string(removed) + " removed in this run"
                                                         : std::to_string(oldVersionWorkMs) + "ms spent") +
                    ")");
      break;
    }
    auto outcome = removeIfOld(*cache, place, name, marked, binaryName);
    if (!outcome) {
      const std::string path = joinPath({cacheDirectory, name});
      failures.push_back(Error::withCause(
          oldVersionNotRemovedPhrase + escapeNonPrintable(path) + ": " + outcome.error().message(), outcome.error()));
    } else if (*outcome == Outcome::removed) {
      ++removed;
    }
  }
  return failures;
}

}  // namespace vantrel
