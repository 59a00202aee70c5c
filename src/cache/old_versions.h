// Old version directories: every launcher release pins a new tool release,
// so each upgrade leaves the previous version directory behind in the
// package cache. Right after a cold install the launcher removes the
// siblings of its own version directory that no launcher has used for
// oldVersionUnusedMs and that hold nothing but what this system puts into a
// version directory; anything else there is never touched.
//
// A launch of any version creates and removes its lock's claim and lock file
// in its version directory, so the directory's modification time is its last
// use, kept up to date at no cost to the warm start.
//
// A directory is removed under its own runtime-set lock, in two steps: it is
// renamed to a marked name (oldVersionRemovalPrefix, its version, "-" and a
// token), which no launcher takes for a version directory, and then emptied
// and removed. A clean-up killed on the way leaves either the untouched
// directory or a marked one, which the next clean-up removes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

inline constexpr int64_t oldVersionUnusedMs = int64_t{30} * 24 * 60 * 60 * 1000;
inline constexpr char oldVersionRemovalPrefix[] = ".vantrel-removing-";
inline constexpr char oldVersionNotRemovedPhrase[] = "could not remove old version directory ";
/// One clean-up removes at most this many directories and starts no new one
/// after oldVersionWorkMs; the rest waits for later runs.
inline constexpr int oldVersionRemovalsPerRun = 8;
inline constexpr int64_t oldVersionWorkMs = 100;

/// True for a release version: groups of digits joined by single dots,
/// optionally followed by "-" and a pre-release suffix of letters, digits,
/// dots and dashes ("0.8.1", "1.0.0-rc.1").
bool releaseVersionName(std::string_view name);

/// True for the name of a directory that a clean-up has marked for removal:
/// oldVersionRemovalPrefix, a release version, "-" and a lock token.
bool oldVersionRemovalName(std::string_view name);

/// Removes from `cacheDirectory`, up to oldVersionRemovalsPerRun of them and
/// for about oldVersionWorkMs, the entries that are either
///   - named as a release version other than `ownVersion`, a real directory
///     owned by the effective user, holding at least one name this system
///     puts into a version directory and nothing else, and not modified for
///     oldVersionUnusedMs (by oldVersionClock), or
///   - a directory marked for removal by an earlier clean-up, owned by the
///     user and holding nothing else,
/// whose runtime-set lock can be taken at once (a live holder keeps it) and
/// which still passes the same checks, age aside, once the lock is held.
/// Each entry is opened once without following a symbolic link, and every
/// later step (its lock, through /proc/self/fd; its transactions; the
/// rename; each removal) goes through that descriptor and is checked against
/// what was judged just before it acts. Only names this system puts there
/// are removed, nothing on another device or mount than the cache directory
/// is entered, and a modification time in the future never makes an entry
/// old.
/// Returns one error for each entry that qualified but could not be removed,
/// reading oldVersionNotRemovedPhrase + the entry's path + ": " + the cause.
std::vector<Error> removeOldVersionDirectories(const std::string& cacheDirectory, const std::string& ownVersion,
                                               const std::string& binaryName);

/// Unset in normal runs. Called before each change a removal makes (the
/// rename, every removal of an entry, the removal of the directory); tests
/// stop a process there.
extern std::function<void()> oldVersionRemovalObserver;

/// The wall clock (Unix ms) by which the age of a directory is judged; tests
/// replace it to run the oldVersionUnusedMs rule without waiting.
extern std::function<int64_t()> oldVersionClock;
/// Elapsed time in ms (monotonic) by which the work is bounded; tests
/// replace it.
extern std::function<int64_t()> oldVersionElapsedClock;

}  // namespace vantrel
