// Backup transactions: the directories in which a publication keeps the
// files it replaces until the new runtime set has been verified, so that the
// next holder of the runtime-set lock can roll an interrupted publication
// back or forward.
//
// A transaction is ".zelk-runtime-backup-<token>" inside the version
// directory. Its members are the retired targets, named like the targets
// they replaced; two empty markers record how far it got:
//   none                    open: targets may be being moved in
//   ".retirement-complete"  retired: every target was moved in before any
//                           new file was installed
//   ".cleanup-only"         being discarded: never restored from
//
// Everything here except the name tests runs while the caller holds the
// runtime-set lock of the version directory.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sha256.h"
#include "lock/runtime_lock.h"

namespace vantrel {

inline constexpr char runtimeBackupPrefix[] = ".zelk-runtime-backup-";
inline constexpr char runtimeBackupRetiredMarker[] = ".retirement-complete";
inline constexpr char runtimeBackupCleanupMarker[] = ".cleanup-only";
inline constexpr int runtimeBackupReserveAttempts = 128;

inline constexpr char backupReserveFailedMessage[] = "could not reserve a package-cache backup transaction";
inline constexpr char unsafeBackupMessage[] = "refusing unsafe package-cache backup: ";
inline constexpr char unsafeBackupMarkerMessage[] = "refusing unsafe package-cache backup marker: ";
inline constexpr char unsafeBackupMemberMessage[] = "refusing unsafe package-cache backup member: ";
inline constexpr char unsafeTargetMessage[] = "refusing unsafe package-cache target: ";
inline constexpr char backupMemberChangedMessage[] = "package-cache backup member changed during cleanup: ";
inline constexpr char backupRestoreChangedMessage[] = "package-cache backup changed while it was being restored";

/// One member of a transaction: where it is and what it held when inspected.
struct runtimeBackupFile {
  std::string path;
  Digest digest{};
};

/// One transaction as inspected. A plain value that holds no open files.
struct runtimeBackupTransaction {
  std::string path;
  bool retired = false;
  bool cleanupOnly = false;
  std::map<std::string, runtimeBackupFile> files;  // member name (= target name) -> member
};

/// Unset in normal runs. Called at "cleanup-member-removed" (with the member
/// just removed) and "before-retirement-marker" (with the transaction
/// directory); an error aborts the operation at that point and is returned
/// unchanged. Tests use it to stop a process at exactly that step.
extern std::function<Status(const std::string& stage, const std::string& path)> runtimeBackupCrashObserver;

/// ".zelk-runtime-backup-" followed by exactly 32 lower-case hexadecimal digits.
bool runtimeBackupDirectoryName(const std::string& name);

/// True when `name` names a runtime-set target: on this platform exactly the
/// binary.
bool runtimeBackupTargetName(const std::string& name, const std::string& binaryName);

/// Reserves a new, empty transaction directory (mode 0700) in `directory` and
/// returns its full path; up to runtimeBackupReserveAttempts names are tried.
[[nodiscard]] Result<std::string> createRuntimeBackupDirectory(const std::string& directory);

/// Creates the empty marker `name` (0600, exclusively) in the transaction and
/// syncs it.
[[nodiscard]] Status createRuntimeBackupMarker(const std::string& backupDirectory, const std::string& name);

/// Reads the transaction `directory`/`entryName`: its markers and, with their
/// digests, its members. Anything that is not an empty regular marker or a
/// regular, singly linked file named like a target is refused, the entry that
/// sorts first being reported.
[[nodiscard]] Result<runtimeBackupTransaction> inspectRuntimeBackupDirectory(const std::string& directory,
                                                                             const std::string& entryName,
                                                                             const std::string& binaryName);

/// Every transaction in `directory`, inspected, in ascending byte order of
/// their names; the first inspection error fails the whole listing.
[[nodiscard]] Result<std::vector<runtimeBackupTransaction>> listRuntimeBackupDirectories(const std::string& directory,
                                                                                         const std::string& binaryName);

/// The targets present in `directory` (name -> full path); a target that is
/// not a regular runtime file is refused.
[[nodiscard]] Result<std::map<std::string, std::string>> currentRuntimeTargets(const std::string& directory,
                                                                               const std::string& binaryName);

/// Discards the transaction: writes ".cleanup-only" unless present (and sets
/// `backup.cleanupOnly`), removes each member after checking its digest
/// again, then the markers, then the directory. Lock ownership is confirmed
/// before every removal.
[[nodiscard]] Status cleanupRuntimeBackup(runtimeBackupTransaction& backup, runtimeSetLock* lock);

/// Puts `member` back onto `target` through a stage file beside the target,
/// accepted only when the staged copy matches the member's digest. The
/// member stays in its transaction.
[[nodiscard]] Status copyRuntimeBackupFile(const runtimeBackupFile& member, const std::string& target, bool executable,
                                           runtimeSetLock* lock);

}  // namespace vantrel
