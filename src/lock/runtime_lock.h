// The runtime-set lock of a package-cache directory.
//
// Many launchers of one user share a package cache and any of them may be
// killed at any moment. The lock is a plain file whose content is an owner
// record (PID, random token, lease). Mutual exclusion rests on exclusive
// create, hard link (which fails when the name exists) and rename, each
// followed by a check that the object under the lock's name is the very one
// this process meant to act on. Where the file system keeps them,
// open-file-description record locks add the evidence that the name alone
// cannot give: holders keep a shared one, and a contender must take an
// exclusive one on the file it judged before it may move it (see the
// protocol described at the top of runtime_lock.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock_unix.h"

namespace vantrel {

inline constexpr size_t runtimeSetLockTokenSize = 16;
inline constexpr int64_t runtimeSetLockWaitMs = 45000;
inline constexpr int64_t runtimeSetLockPollMs = 25;
inline constexpr int64_t runtimeSetLockLeaseMs = 60000;
inline constexpr int64_t runtimeSetLockHeartbeatMs = 20000;
inline constexpr int64_t runtimeSetOwnerlessStaleMs = 30000;

inline constexpr char runtimeSetLockFileName[] = ".vantrel-runtime.lock";
inline constexpr char runtimeSetLockOwnerFileName[] = "owner.json";

inline constexpr char lockOwnershipChangedMessage[] = "package-cache runtime-set publication lock ownership changed";
inline constexpr char lockMissingMessage[] = "missing package-cache runtime-set publication lock";
inline constexpr char lockTimeoutMessage[] = "timed out waiting for package-cache runtime-set publication lock";

/// The longest owner record a reader accepts. What this system writes stays
/// well below a tenth of it; a longer lock file is junk, never read whole.
inline constexpr size_t runtimeSetLockOwnerRecordMaxBytes = 4096;

/// The owner record stored in a lock file.
struct runtimeSetLockOwnerRecord {
  int64_t PID = 0;
  std::string Token;
  int64_t LeaseExpires = 0;  // Unix milliseconds; 0 leaves the member out
  /// "pid_scope": where `PID` means something and what else vouches for the
  /// holder, as `key=value` parts joined by ";" (boot=, pidns=, lock=; other
  /// keys are ignored). Unset in records of launchers that predate it, which
  /// are judged by `PID` alone.
  std::optional<std::string> Scope;
};

/// A held lock, as acquireRuntimeSetLock returns it. The operation that
/// acquired it hands it to a HeldRuntimeSetLock at once, which releases it
/// exactly once on every way out.
struct runtimeSetLock {
  std::string path;   // the lock file's path
  std::string token;  // 2 * runtimeSetLockTokenSize lower-case hexadecimal digits
  File file;          // read-write on the lock file; closed once released
  /// `file` holds the lock file's record lock, and the record says so.
  bool recordLocked = false;
};

// ---- Owner record and lock-object identity -------------------------------

/// A fresh token: runtimeSetLockTokenSize bytes from the secure random
/// source, each as two lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> runtimeSetLockToken();

/// True when `token` has the form runtimeSetLockToken gives:
/// 2 * runtimeSetLockTokenSize digits of 0-9 and a-f (no upper case).
bool runtimeSetLockTokenValid(std::string_view token);

/// Replaces the file's content with
/// `{"pid":N,"token":"...","lease_expires_ms":N,"pid_scope":"..."}\n` for the
/// calling process (lease: now + runtimeSetLockLeaseMs; scope: this boot and
/// PID namespace, and "lock=ofd" when `recordLocked` says that `owner`'s
/// description holds the file's record lock, else "lock=lease"): one write of
/// the whole record at offset 0, the file cut to the record's length only
/// when its size differs, then fsync.
[[nodiscard]] Status writeRuntimeSetLockRecord(File& owner, const std::string& token, bool recordLocked = false);

/// Encodes a record byte for byte as it is written to disk.
std::string encodeRuntimeSetLockRecord(const runtimeSetLockOwnerRecord& record);

/// Decodes the bytes of an owner record and applies the validity rules;
/// nullopt when the bytes are not a valid record.
std::optional<runtimeSetLockOwnerRecord> decodeRuntimeSetLockOwnerRecord(std::string_view bytes);

/// True when `name` is one of the transient names the lock leaves beside its
/// file: the lock file's name + ".claim-", ".reclaimed-" or ".released-" and
/// a token.
bool runtimeSetLockTransientName(std::string_view name);

/// Reads and validates the owner record of whatever lock object is at
/// `lockPath` (a regular file, or a directory holding "owner.json"); nullopt
/// on any failure, and for a file longer than runtimeSetLockOwnerRecordMaxBytes,
/// which is not read. With `recordLock`, also asks through the same
/// descriptor whether the owner file's record lock is held (left unknown
/// when there is no valid record that says its holder keeps one).
std::optional<runtimeSetLockOwnerRecord> runtimeSetLockOwner(const std::string& lockPath,
                                                             RuntimeSetRecordLock* recordLock = nullptr);

/// The same, for the lock object open as `lockObject`, whose status (fstat)
/// is `status`: every answer comes through that descriptor (for the
/// directory form, through "owner.json" opened inside it), so that it is
/// about that object whatever has moved under the lock's name meanwhile.
std::optional<runtimeSetLockOwnerRecord> runtimeSetLockOwnerOf(const File& lockObject, const FileStatus& status,
                                                               RuntimeSetRecordLock* recordLock = nullptr);

/// True when the lock object open as `lockObject` may be taken away: its
/// status, owner record and record lock are all read through that
/// descriptor and judged by runtimeSetOwnerReclaimable. False when the
/// descriptor cannot be read.
bool runtimeSetLockObjectReclaimable(const File& lockObject);

/// True when the record names this boot and this process's PID namespace,
/// or predates the scope: its PID then means the process this one sees
/// under that number.
bool runtimeSetLockOwnerInThisNamespace(const runtimeSetLockOwnerRecord& owner);

/// The holder's process identity ("pidfd=" in its scope), where it wrote
/// one (see platformRuntimeSetLockProcessIdentity).
std::optional<uint64_t> runtimeSetLockOwnerProcessIdentity(const runtimeSetLockOwnerRecord& owner);

/// True when the record says that its holder keeps the lock file's record
/// lock for as long as it holds the lock.
bool runtimeSetLockOwnerKeepsRecordLock(const runtimeSetLockOwnerRecord& owner);

/// Same device, inode and file type; statuses without a record never match.
bool runtimeSetSameLockObject(const FileStatus& left, const FileStatus& right);

/// Proves through an open descriptor that `lockPath` still names the object
/// described by `observedStatus`; returns the descriptor's status. The open
/// error is returned unchanged (ENOENT when the lock vanished).
[[nodiscard]] Result<FileStatus> captureRuntimeSetLockObject(const std::string& lockPath,
                                                             const FileStatus& observedStatus);

// ---- Acquire and reclaim -----------------------------------------------------

/// Takes the lock of `destinationDirectory`, waiting up to runtimeSetLockWaitMs.
[[nodiscard]] Result<runtimeSetLock> acquireRuntimeSetLock(const std::string& destinationDirectory);

/// Takes the lock of `destinationDirectory` only where that needs no wait:
/// a lock whose owner is dead (or that has no valid owner and is stale) is
/// reclaimed as acquireRuntimeSetLock does, except that a directory under
/// the lock's name (the directory form, which this system never creates)
/// is left alone and counts as held; nullopt while another process holds
/// it. Errors are acquireRuntimeSetLock's.
[[nodiscard]] Result<std::optional<runtimeSetLock>> tryAcquireRuntimeSetLock(const std::string& destinationDirectory);

/// True when `acquisitionError`, an error of acquireRuntimeSetLock, says that
/// the directory is on a read-only file system (its claim could not be
/// created: EROFS). No launcher can change such a directory, so there is
/// nothing the lock would exclude; any other error (EACCES, ENOSPC, ...) is
/// a plain failure.
bool runtimeSetLockDirectoryReadOnly(const Error& acquisitionError);

/// True when the caller should attempt again at once (the lock vanished or
/// was reclaimed).
bool runtimeSetTryReclaimLock(const std::string& lockPath, const std::string& contenderToken);

/// True when the lock object may be taken away: its owner is dead, or it has
/// no valid owner and has not been modified for runtimeSetOwnerlessStaleMs.
/// `recordLock` is what the owner file's record lock said when the record
/// was read (runtimeSetLockOwner). A time in the future, of any size, never
/// makes an object old.
bool runtimeSetOwnerReclaimable(const FileStatus& status, const std::optional<runtimeSetLockOwnerRecord>& owner,
                                RuntimeSetRecordLock recordLock = RuntimeSetRecordLock::unknown);

/// Whether the holder named by a valid record is alive:
///   - a record without a scope: runtimeSetProcessAlive(PID), as ever;
///   - a record of this boot and PID namespace: runtimeSetProcessAlive(PID),
///     and not a process that has ended unreaped; and where the record says
///     its holder keeps the record lock and the file system answers, only
///     while that lock is held (the PID may since name another process);
///   - any other record: while the record lock is held, where the record
///     says its holder keeps one and the file system answers; otherwise
///     while its lease runs and the lock file (`lockStatus`) was modified
///     less than runtimeSetLockLeaseMs ago: holders renew the lease well
///     within that time, each renewal rewrites the file, and a lease
///     further ahead than one renewal period (a holder whose clock runs
///     fast) counts only that far, so a dead holder blocks others for at
///     most runtimeSetLockLeaseMs after its last renewal.
/// `recordLock` counts as held only for an open-file-description lock;
/// another program's process-associated lock leaves it unknown.
bool runtimeSetOwnerAlive(const runtimeSetLockOwnerRecord& owner, RuntimeSetRecordLock recordLock,
                          const FileStatus& lockStatus);

/// Links a displaced regular lock file back under `lockPath` if that name is
/// free, then drops the displaced name.
void restoreDisplacedRuntimeSetLock(const std::string& reclaimed, const std::string& lockPath,
                                    const FileStatus& status);

// ---- Ownership, refresh and release ------------------------------------------

/// No error while this process still holds the lock.
[[nodiscard]] Status assertRuntimeSetLockOwner(const runtimeSetLock* lock);
/// Asserts, rewrites the owner record with a new lease, asserts again.
[[nodiscard]] Status refreshRuntimeSetLock(runtimeSetLock* lock);
/// Frees the lock name without ever removing another process's lock; the
/// descriptor is closed in every case in which it was open.
[[nodiscard]] Status releaseRuntimeSetLock(runtimeSetLock* lock);
/// Joins a release error to an operation's result: it becomes the result
/// when there was none, otherwise an error whose text is
/// `result.error().message() + "; runtime lock release failed: " +
/// releaseResult.error().message()` and whose only cause is the release error.
void attachRuntimeLockReleaseError(Status& result, const Status& releaseResult);

/// The duty to release a held lock, owned by the operation that acquired it:
/// the lock is released exactly once, by the first of release(),
/// releaseInto() or the destructor. Move-only; a guard that was moved from,
/// or default-constructed, holds nothing.
class HeldRuntimeSetLock {
 public:
  HeldRuntimeSetLock() = default;
  explicit HeldRuntimeSetLock(runtimeSetLock lock) : lock_(std::move(lock)), held_(true) {}
  HeldRuntimeSetLock(HeldRuntimeSetLock&& other) noexcept;
  /// Releases what this guard holds before it takes over `other`'s lock.
  HeldRuntimeSetLock& operator=(HeldRuntimeSetLock&& other) noexcept;
  HeldRuntimeSetLock(const HeldRuntimeSetLock&) = delete;
  HeldRuntimeSetLock& operator=(const HeldRuntimeSetLock&) = delete;
  /// Releases a lock still held; a release error has no result to join here.
  ~HeldRuntimeSetLock();

  /// True until the release has been attempted.
  bool held() const { return held_; }
  /// The lock, for the calls made while holding it; once released its
  /// descriptor is closed, so assertRuntimeSetLockOwner answers
  /// lockMissingMessage.
  runtimeSetLock* get() { return &lock_; }

  /// releaseRuntimeSetLock's result while the lock is held; success when the
  /// release has already been attempted.
  [[nodiscard]] Status release();
  /// release(), with its error joined to `result` by
  /// attachRuntimeLockReleaseError's rule.
  void releaseInto(Status& result);

 private:
  runtimeSetLock lock_;
  bool held_ = false;
};

// ---- Hook points (unset or defaulted in production) ---------------------------

/// Called by runtimeSetLockOwner after the owner file is opened, before it is read.
extern std::function<void()> runtimeSetLockOwnerReadObserver;
/// Called by captureRuntimeSetLockObject after the open, before the statuses.
extern std::function<void()> runtimeSetLockCaptureObserver;
/// Called after a claim's record has been written; an error aborts the attempt.
extern std::function<Status()> runtimeSetLockClaimObserver;
/// Called each time an attempt found the lock busy and could not reclaim it.
extern std::function<void()> runtimeSetLockWaitObserver;
/// Called by runtimeSetTryReclaimLock after a successful capture, before the
/// captured object is record-locked and renamed to the reclaimed name.
extern std::function<void()> runtimeSetLockReclaimObserver;
/// Called by releaseRuntimeSetLock once the rename has taken the lock file
/// off the lock's name, before the lock's descriptor is closed.
extern std::function<void()> runtimeSetLockReleaseObserver;
/// Process liveness probe used by every reclaim decision.
extern std::function<bool(int64_t pid)> runtimeSetProcessAlive;
/// Wall clock (Unix ms) of the lock: the lease written into records and the
/// age of an ownerless lock file. Tests replace it to run the
/// runtimeSetOwnerlessStaleMs rule without waiting.
extern std::function<int64_t()> runtimeSetLockClock;
/// Elapsed time in ms (monotonic, so a step of the system clock neither
/// stretches nor cuts a wait): the acquisition deadline runtimeSetLockWaitMs
/// and the heartbeat runtimeSetLockHeartbeatMs of long copies. Tests replace it together with the sleep.
extern std::function<int64_t()> runtimeSetLockElapsedClock;
/// The pause between two attempts while the lock is busy. Unset (the
/// default), the lock pauses for the poll interval on the real clock and
/// wakes early once the busy lock object has left the lock's name.
extern std::function<void(int64_t ms)> runtimeSetLockSleep;

}  // namespace vantrel
