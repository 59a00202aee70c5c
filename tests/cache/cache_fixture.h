// Shared pieces of the package-cache tests: a verifier that judges a binary
// by its content, hand-built backup transactions, a held lock, and forked
// children that can be stopped at an exact step.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/inventory.h"
#include "lock/runtime_lock.h"

namespace vantrel::testing {

// The messages as users see them, spelt out here rather than taken from the
// library, so that a wrong constant there fails the tests.
inline const std::string kBackupConflictMessage = "package-cache backup conflicts with current target: ";
inline const std::string kBackupMemberChangedMessage = "package-cache backup member changed during cleanup: ";
inline const std::string kBackupRestoreChangedMessage = "package-cache backup changed while it was being restored";
inline const std::string kBackupRestoreFailedMessage = "package-cache backup restoration failed: ";
inline const std::string kIncompleteSourceMessage = "source release does not contain a complete runtime set";
inline const std::string kPublicationLockChangedPhrase = "publication failed and lock ownership changed";
inline const std::string kPublishedVerificationFailedMessage =
    "published package-cache runtime set failed verification";
inline const std::string kRecoveryFailedPhrase = "package-cache recovery failed";
inline const std::string kSourceVerificationFailedPhrase = "source runtime binary failed verification";
inline const std::string kUnsafeBackupMarkerMessage = "refusing unsafe package-cache backup marker: ";
inline const std::string kUnsafeBackupMemberMessage = "refusing unsafe package-cache backup member: ";
inline const std::string kUnsafeBackupMessage = "refusing unsafe package-cache backup: ";
inline const std::string kUnsafeCacheDirectoryMessage = "refusing unsafe package-cache directory: ";
inline const std::string kLockTimedOutMessage = "timed out waiting for package-cache runtime-set publication lock";
inline const std::string kUnsafeTargetMessage = "refusing unsafe package-cache target: ";

inline constexpr char kBinary[] = "vantrel";

/// Binaries whose content starts with "good" are accepted, all others
/// rejected with "binary rejected by content" (errno EPROTO).
Status verifyByContent(const std::string& path);
/// verifyByContent, also counting its calls in `calls`.
Verifier countingVerifier(int& calls);

/// Content that verifyByContent accepts ("good " + tag) or rejects ("bad " + tag).
std::string goodBinary(const std::string& tag);
std::string badBinary(const std::string& tag);

/// A transaction name with a token made of `digit` repeated 32 times, so
/// that tests control the order in which transactions sort.
std::string backupName(char digit);

struct BackupLayout {
  char tokenDigit = '1';
  bool retired = false;
  bool cleanupOnly = false;
  std::optional<std::string> member;  // content of the retired binary, if any
};

/// The layouts of an open and a retired transaction, and of the discard of
/// a retired one and of one that was never retired.
BackupLayout openBackup(char tokenDigit, std::optional<std::string> member);
BackupLayout retiredBackup(char tokenDigit, std::optional<std::string> member);
BackupLayout cleanupBackup(char tokenDigit, std::optional<std::string> member);
BackupLayout cleanupOpenBackup(char tokenDigit, std::optional<std::string> member);

/// Builds the transaction in `directory` by hand (0700 directory, empty 0600
/// markers, a 0755 member) and returns its path.
std::string makeBackup(const std::string& directory, const BackupLayout& layout);

/// Names in `directory` that are backup transactions or stage files.
std::vector<std::string> backupNames(const std::string& directory);
std::vector<std::string> stageNames(const std::string& directory);
/// Every name in `directory`, sorted.
std::vector<std::string> entryNames(const std::string& directory);

/// treeListing of `directory` without the lock file, whose record changes
/// at every refresh of a lock that the test itself holds.
std::string listingWithoutLock(const std::string& directory);

/// The inode of `path` (examined without following links), 0 when absent:
/// proves that a file was left in place rather than replaced by a copy.
ino_t inodeOf(const std::string& path);

/// The content of `directory`/vantrel, or nullopt when absent.
std::optional<std::string> binaryContent(const std::string& directory);

/// Takes the lock of `directory`; the test fails (throws) when it cannot.
runtimeSetLock holdLock(const std::string& directory);

/// Runs `body` in a forked child whose exit code is what `body` returns, and
/// waits for it; returns the raw wait status.
int runInChild(const std::function<int()>& body);
bool killedBySigkill(int waitStatus);
/// Exit code of a child that exited, -1 otherwise.
int exitCodeOf(int waitStatus);

/// Ends the calling process at once, as a crash would.
[[noreturn]] void killSelf();

}  // namespace vantrel::testing
