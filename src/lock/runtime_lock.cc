// Acquiring, reclaiming, asserting, refreshing and releasing the lock.
//
// The protocol
// ============
//
// Names beside the lock file L (".vantrel-runtime.lock"): L.claim-T,
// L.reclaimed-T and L.released-T, each with the token T of one acquisition,
// which no other process uses.
//
// States of the name L:
//
//   free       nothing under L.
//   held       a regular file whose valid record names a live holder, which
//              keeps a read-write descriptor on it and, where the file
//              system keeps record locks, a shared open-file-description
//              (OFD) lock through that descriptor ("lock=ofd" in the
//              record; "lock=lease" where it could not take one).
//   dead       a file (or a directory-form lock, which this system never
//              creates) whose valid record names a holder that is gone.
//   ownerless  a file without a valid record: fresh while modified less
//              than runtimeSetOwnerlessStaleMs ago, stale after that.
//   foreign    a symbolic link or anything else: never touched.
//
// Acquire (free -> held):
//   1. Create L.claim-T exclusively, take the shared OFD lock on it, write
//      and sync the record. Invariant: from here to the release the file
//      carries a complete record and, with "lock=ofd", this process's
//      shared lock.
//   2. link(L.claim-T, L): at most one link succeeds while L is taken.
//      EEXIST sends the contender to the reclaim below, or to a pause.
//   3. Open L read-write and prove it is the claimed file (device, inode,
//      type of descriptor, claim and name agree) carrying our record; the
//      lock's descriptor takes the shared OFD lock over before the claim's
//      closes, so the lock is never without it; drop L.claim-T.
//
// Reclaim (dead or stale ownerless -> free), by a contender C:
//   1. lstat L, then open L once (read-write where allowed) as J, the
//      judged object, and keep J to the very end. Invariant: while J is
//      open its inode cannot be freed, so no later file can come to carry
//      its device and inode numbers; every identity test below is exact.
//   2. J's status and L's agree with the first look; the record and its
//      liveness evidence (the holder's OFD lock) are read through J, and
//      the holder is judged on them (runtimeSetOwnerReclaimable). A live
//      holder ends the reclaim here.
//   3. Take an exclusive OFD lock on J without waiting. It conflicts with
//      every holder's shared lock and every other contender's exclusive
//      one: either in the way means "not now", and C waits for its next
//      attempt. Invariant once taken: no holder lives on J (a holder
//      releases its shared lock only after J has left L, by its own
//      rename, or by dying), and no other contender of this protocol can
//      rename J until C closes it.
//   4. Confirm that L still names J (lstat L against fstat J). If not, J
//      has been reclaimed or released by someone else and L now names
//      another object, which C never saw: C leaves it alone.
//   5. rename(L, L.reclaimed-T). By 3 and 4 what moved is J, unless a
//      launcher that predates this protocol moved something in between;
//      that is why the moved object is checked against J and judged again
//      through J, then deleted, or linked back (a regular file keeps its
//      inode, so a live holder's descriptor matches L again).
//   Where record locks are unavailable (the file system refuses them, or J
//   could be opened for reading only), or another program's
//   process-associated lock is in the way, step 3 is skipped and steps 4
//   and 5 remain: a capture by descriptor, the rename, the second check
//   and the restore. Only there a third process can take L between C's
//   rename and its restore, and then a live holder may find its lock lost.
//
// Release (held -> free), by the holder:
//   prove ownership, rename L to L.released-T, and only then close the
//   descriptor. Invariant: as long as the file is under L its holder's
//   shared OFD lock is on it, so a prober that goes by the record lock
//   never sees a live holder's lock unlocked. The released name is then
//   checked against the descriptor's status and our record before it is
//   removed; anything else found there is linked back.
//
// Evidence behind each verdict: a valid record of this boot and PID
// namespace, by its PID (and pidfd identity where both sides know it);
// any other valid record, by its OFD lock where it keeps one and the file
// system answers, else by its lease, counted only while the lock file was
// modified less than one lease period ago; no valid record, by the file's
// age.
#include "lock/runtime_lock.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/trace.h"
#include "lock/runtime_lock_unix.h"
#include "lock/wait_notice.h"

namespace vantrel {

std::function<Status()> runtimeSetLockClaimObserver;
std::function<void()> runtimeSetLockWaitObserver;
std::function<void()> runtimeSetLockReclaimObserver;
std::function<void()> runtimeSetLockReleaseObserver;
std::function<bool(int64_t pid)> runtimeSetProcessAlive = platformRuntimeSetLockProcessAlive;

namespace {

bool ownRecord(const std::optional<runtimeSetLockOwnerRecord>& owner, const std::string& token) {
  return owner && owner->PID == ::getpid() && owner->Token == token;
}

// The proof of holding: the descriptor kept since acquisition and the name
// are one object, and the record under the name is this process's.
bool holdsLockObject(const Result<FileStatus>& descriptorStatus, const Result<FileStatus>& pathStatus,
                     const std::optional<runtimeSetLockOwnerRecord>& owner, const std::string& token) {
  return descriptorStatus && pathStatus && runtimeSetSameLockObject(*descriptorStatus, *pathStatus) &&
         ownRecord(owner, token);
}

// The pause between two attempts while the lock is busy. The lock's own
// pause also ends as soon as the object under the lock's name has left it,
// so that a waiter takes over a released lock at once rather than at its
// next poll; a replaced sleep (tests) is used as it is.
void pauseWhileBusy(RuntimeSetLockReleaseWatch& release, const std::string& lockPath) {
  if (runtimeSetLockSleep) {
    runtimeSetLockSleep(runtimeSetLockPollMs);
    return;
  }
  release.pause(lockPath, runtimeSetLockPollMs);
}

bool processAlive(int64_t pid) {
  // Without a probe nothing may be judged dead: a lock is never stolen on a
  // guess.
  return !runtimeSetProcessAlive || runtimeSetProcessAlive(pid);
}

// A claim: a complete, synced record in a private file, still open and
// still under its private name.
struct RuntimeSetLockClaim {
  File file;
  FileStatus status;  // the identity the lock must carry once linked
  bool recordLocked;  // `file` holds the record lock, and the record says so
};

// Writes a claim. The record is written before it can appear under the
// lock's name, so no contender ever finds a lock that its acquirer has not
// finished writing.
Result<RuntimeSetLockClaim> writeRuntimeSetLockClaim(const std::string& claimPath, const std::string& token) {
  auto claim = platformOpen(claimPath, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!claim) return fail(claim.error());
  // Tidying up after the attempt's own error, which is the one returned; a
  // claim left behind bears a name no other process uses.
  auto abandonClaim = [&](Error error) {
    ignoreError(claim->close());
    ignoreError(platformUnlink(claimPath));
    return fail(std::move(error));
  };
  // The record lock is taken before the record is written and kept on this
  // descriptor until the lock's own descriptor has taken it over, so that
  // from the moment the file can appear under the lock's name a prober
  // finds it held for as long as this process lives. Where the file system
  // keeps no record locks the record says so, and probers elsewhere go by
  // its lease.
  const bool recordLocked = platformHoldRuntimeSetLockRecordLock(*claim).has_value();
  if (auto written = writeRuntimeSetLockRecord(*claim, token, recordLocked); !written) {
    return abandonClaim(written.error());
  }
  if (runtimeSetLockClaimObserver) {
    if (auto observed = runtimeSetLockClaimObserver(); !observed) return abandonClaim(observed.error());
  }
  auto claimStatus = claim->stat();
  auto claimPathStatus = platformLstat(claimPath);
  if (!claimStatus || !claimPathStatus || !runtimeSetSameLockObject(*claimStatus, *claimPathStatus)) {
    return abandonClaim(Error(lockOwnershipChangedMessage));
  }
  return RuntimeSetLockClaim{std::move(*claim), *claimStatus, recordLocked};
}

// The holder of a busy lock as the trace shows it; whether it lives is told
// where that is decided.
std::string describeHolder(const std::string& lockPath) {
  const auto owner = runtimeSetLockOwner(lockPath);
  if (owner) return "pid " + std::to_string(owner->PID);
  auto status = platformLstat(lockPath);
  if (!status) return "gone";
  return "no valid owner record, unchanged for " + std::to_string(runtimeSetLockClock() - status->modifiedMs()) +
         "ms of " + std::to_string(runtimeSetOwnerlessStaleMs) + "ms";
}

// Trace lines of the attempts of one acquisition. A wait meets the same
// holder at every poll, so a verdict is told only when it changes.
class LockAttemptTrace {
 public:
  explicit LockAttemptTrace(const std::string& lockPath) : lockPath_(lockPath) {}
  // Before the reclaim, which may move the holder's lock away.
  void busy() {
    ++attempts_;
    const std::string holder = describeHolder(lockPath_);
    if (holder == lastHolder_) return;
    lastHolder_ = holder;
    VANTREL_TRACE("lock " + lockPath_ + ": link refused at attempt " + std::to_string(attempts_) + ", holder " +
                  holder);
  }
  void afterReclaim(bool reclaimed) const {
    if (reclaimed) {
      VANTREL_TRACE("lock " + lockPath_ + ": holder reclaimed or gone; attempting again");
    } else if (attempts_ == 1) {
      VANTREL_TRACE("lock " + lockPath_ + ": not reclaimed; waiting up to " + std::to_string(runtimeSetLockWaitMs) +
                    "ms");
    }
  }
  void taken() const {
    VANTREL_TRACE("lock " + lockPath_ + ": claimed and linked at attempt " + std::to_string(attempts_ + 1));
  }

 private:
  const std::string& lockPath_;
  int attempts_ = 0;
  std::string lastHolder_;
};

// What a contender does when its link found the name taken: reclaim a dead
// owner's lock, or wait for the next attempt. No error means "attempt again".
Status awaitBusyRuntimeSetLock(const std::string& lockPath, const std::string& token, int64_t deadline,
                               RuntimeSetLockWaitNotice& notice, RuntimeSetLockReleaseWatch& release,
                               LockAttemptTrace& trace) {
  if (traceEnabled()) trace.busy();
  const bool reclaimed = runtimeSetTryReclaimLock(lockPath, token);
  if (traceEnabled()) trace.afterReclaim(reclaimed);
  if (reclaimed) return {};
  if (runtimeSetLockWaitObserver) runtimeSetLockWaitObserver();
  notice.stillBusy();
  if (runtimeSetLockElapsedClock() >= deadline) return fail(lockTimeoutMessage);
  // Waiting is the one long step here; an interrupt, before the pause or
  // during it, ends it.
  pauseWhileBusy(release, lockPath);
  if (interruptSignal() != 0) return fail(interruptedError());
  return {};
}

// Opens the lock just linked and proves it is still ours, then lets the
// claim go. Between the link and this open another contender may have moved
// the name away (taking it for dead) and someone else linked a new lock
// there: the lock is ours only if the name still leads to the claimed file
// and that file still carries our record.
Result<runtimeSetLock> openLinkedRuntimeSetLock(const std::string& lockPath, const std::string& claimPath,
                                                const std::string& token, RuntimeSetLockClaim& claim) {
  auto abandonClaim = [&](Error error) {
    ignoreError(claim.file.close());
    ignoreError(platformUnlink(claimPath));
    return fail(std::move(error));
  };
  auto held = platformOpen(lockPath, O_RDWR);
  if (!held) return abandonClaim(held.error());
  auto heldStatus = held->stat();
  auto pathStatus = platformLstat(lockPath);
  auto owner = runtimeSetLockOwner(lockPath);
  if (!heldStatus || !runtimeSetSameLockObject(claim.status, *heldStatus) ||
      !holdsLockObject(heldStatus, pathStatus, owner, token)) {
    ignoreError(held->close());  // the lost ownership is the error returned
    return abandonClaim(Error(lockOwnershipChangedMessage));
  }
  runtimeSetLock lock{lockPath, token, std::move(*held), claim.recordLocked};
  // Shared record locks of two descriptions do not conflict, so the lock's
  // own descriptor takes the record lock over before the claim's lets it
  // go. Should it fail where the claim's succeeded, the record is rewritten
  // first to say that only the lease vouches for this holder.
  if (lock.recordLocked && !platformHoldRuntimeSetLockRecordLock(lock.file)) {
    lock.recordLocked = false;
    if (auto rewritten = writeRuntimeSetLockRecord(lock.file, lock.token, false); !rewritten) {
      return abandonClaim(rewritten.error());
    }
  }
  // The claim is closed before its name is removed: a network file system
  // would otherwise keep the open file under a hidden name of its own.
  if (auto closed = claim.file.close(); !closed) {
    ignoreError(platformUnlink(claimPath));  // the close error is the one returned
    return fail(closed.error());
  }
  if (auto removed = platformUnlink(claimPath); !removed) return fail(removed.error());
  return lock;
}

// One attempt: the claim written, linked to the lock's name and proved to
// be ours; nullopt when the name is taken.
Result<std::optional<runtimeSetLock>> attemptRuntimeSetLock(const std::string& lockPath, const std::string& claimPath,
                                                            const std::string& token) {
  auto claim = writeRuntimeSetLockClaim(claimPath, token);
  if (!claim) return fail(claim.error());
  // Only one link to the lock's name can succeed while the name is taken;
  // a busy lock is noticed by this failure and nothing else.
  auto linked = platformLink(claimPath, lockPath);
  if (!linked) {
    // The claim has served its turn whatever the link's outcome; the link
    // error, or the busy lock, is what matters now.
    ignoreError(claim->file.close());
    ignoreError(platformUnlink(claimPath));
    if (!linked.error().is(EEXIST)) return fail(linked.error());
    return std::nullopt;
  }
  auto held = openLinkedRuntimeSetLock(lockPath, claimPath, token, *claim);
  if (!held) return fail(held.error());
  return std::move(*held);
}

bool reclaimRuntimeSetLock(const std::string& lockPath, const std::string& contenderToken, bool directoryForm);

// How many dead locks in a row a take without waiting reclaims before it
// gives up: each reclaim ends a dead holder, so a name taken again that many
// times is in the hands of live contenders.
constexpr int runtimeSetLockTryReclaims = 4;

}  // namespace

Result<runtimeSetLock> acquireRuntimeSetLock(const std::string& destinationDirectory) {
  auto token = runtimeSetLockToken();
  if (!token) return fail(token.error());
  const std::string lockPath = joinPath({destinationDirectory, runtimeSetLockFileName});
  const std::string claimPath = lockPath + ".claim-" + *token;
  const int64_t deadline = runtimeSetLockElapsedClock() + runtimeSetLockWaitMs;
  RuntimeSetLockWaitNotice notice(lockPath);
  RuntimeSetLockReleaseWatch release;  // costs nothing until this call has to wait
  LockAttemptTrace trace(lockPath);

  for (;;) {
    auto attempt = attemptRuntimeSetLock(lockPath, claimPath, *token);
    if (!attempt) return fail(attempt.error());
    if (*attempt) {
      if (traceEnabled()) trace.taken();
      return std::move(**attempt);
    }
    if (auto waited = awaitBusyRuntimeSetLock(lockPath, *token, deadline, notice, release, trace); !waited) {
      return fail(waited.error());
    }
  }
}

Result<std::optional<runtimeSetLock>> tryAcquireRuntimeSetLock(const std::string& destinationDirectory) {
  auto token = runtimeSetLockToken();
  if (!token) return fail(token.error());
  const std::string lockPath = joinPath({destinationDirectory, runtimeSetLockFileName});
  const std::string claimPath = lockPath + ".claim-" + *token;
  for (int reclaims = 0; reclaims <= runtimeSetLockTryReclaims; ++reclaims) {
    auto attempt = attemptRuntimeSetLock(lockPath, claimPath, *token);
    if (!attempt || *attempt) return attempt;
    // A directory under the lock's name is no lock this system makes: a
    // take without waiting leaves it, and whatever it holds, alone.
    if (!reclaimRuntimeSetLock(lockPath, *token, false)) break;
  }
  return std::nullopt;
}

bool runtimeSetLockDirectoryReadOnly(const Error& acquisitionError) {
  // Acquisition returns the system's errors unchanged, so the errno sits on
  // the error itself; the first write it makes is the claim's creation.
  return acquisitionError.is(EROFS);
}

namespace {

// The object a contender judges: opened once at its first look and kept
// open to the end of the reclaim, so that its inode cannot be freed and come
// back as another lock file's, and so that the record and the record lock
// are read from it and from nothing else.
struct JudgedLockObject {
  File file;
  bool writable = false;  // open read-write: it can carry the exclusive lock
};

// Opens what the first look saw under `lockPath`; ENOENT when it vanished.
Result<JudgedLockObject> openJudged(const std::string& lockPath, const FileStatus& observed) {
  JudgedLockObject judged;
  auto file = observed.isDirectory() ? platformOpenRuntimeSetLockOwner(lockPath)
                                     : platformOpenRuntimeSetLockToJudge(lockPath, judged.writable);
  if (!file) return fail(file.error());
  judged.file = std::move(*file);
  return judged;
}

// True when the name still leads to the judged object; `gone` says that
// nothing is under it.
bool nameStillDenotes(const std::string& lockPath, const FileStatus& judged, bool& gone) {
  auto current = platformLstat(lockPath);
  gone = !current && current.error().is(ENOENT);
  return current && runtimeSetSameLockObject(judged, *current);
}

bool reclaimableThrough(const File& judged, const FileStatus& status) {
  RuntimeSetRecordLock recordLock = RuntimeSetRecordLock::unknown;
  const auto owner = runtimeSetLockOwnerOf(judged, status, &recordLock);
  return runtimeSetOwnerReclaimable(status, owner, recordLock);
}

}  // namespace

bool runtimeSetLockObjectReclaimable(const File& lockObject) {
  auto status = lockObject.stat();
  return status && reclaimableThrough(lockObject, *status);
}

namespace {

// runtimeSetTryReclaimLock, where `directoryForm` says whether a directory
// under the lock's name may be reclaimed (and removed with all it holds).
bool reclaimRuntimeSetLock(const std::string& lockPath, const std::string& contenderToken, bool directoryForm) {
  auto observedStatus = platformLstat(lockPath);
  if (!observedStatus) return observedStatus.error().is(ENOENT);
  if (!observedStatus->isRegular() && !(directoryForm && observedStatus->isDirectory())) return false;
  auto judged = openJudged(lockPath, *observedStatus);
  if (!judged) return judged.error().is(ENOENT);
  if (runtimeSetLockCaptureObserver) runtimeSetLockCaptureObserver();
  // The capture: the descriptor, the name and the first look are one
  // object. Both statuses are taken before either is judged.
  auto judgedStatus = judged->file.stat();
  bool gone = false;
  const bool captured = judgedStatus && runtimeSetSameLockObject(*observedStatus, *judgedStatus) &&
                        nameStillDenotes(lockPath, *judgedStatus, gone);
  if (!captured) return gone;
  if (!reclaimableThrough(judged->file, *judgedStatus)) return false;
  if (runtimeSetLockReclaimObserver) runtimeSetLockReclaimObserver();

  // The exclusive record lock shuts out every live holder of the judged
  // file and every other contender for it; without record locks (or with
  // another program's lock in the way) the capture above and the checks
  // after the rename are all there is.
  if (judged->writable) {
    switch (platformTakeRuntimeSetLockExclusive(judged->file)) {
      case RuntimeSetExclusiveLock::taken:
      case RuntimeSetExclusiveLock::foreign:
      case RuntimeSetExclusiveLock::unavailable: break;
      case RuntimeSetExclusiveLock::conflict:
        VANTREL_TRACE("lock " + lockPath + ": its file is record-locked by a holder or another contender; not moved");
        return false;
    }
  }
  // Whatever happened since the capture, the name must still lead to the
  // judged file: if it was reclaimed or released meanwhile, the name now
  // holds an object nobody here has judged.
  if (!nameStillDenotes(lockPath, *judgedStatus, gone)) return gone;

  // One rename takes whatever is under the name out of the protocol; only
  // then is it judged again, through the judged descriptor, and deleted or
  // put back.
  const std::string reclaimed = lockPath + ".reclaimed-" + contenderToken;
  if (auto renamed = platformRename(lockPath, reclaimed); !renamed) return renamed.error().is(ENOENT);
  auto movedStatus = platformLstat(reclaimed);
  if (!movedStatus) return false;
  auto nowStatus = judged->file.stat();
  if (!nowStatus || !runtimeSetSameLockObject(*nowStatus, *movedStatus)) {
    // Another process replaced the lock between the last check and the
    // rename (possible only for a launcher without this protocol).
    restoreDisplacedRuntimeSetLock(reclaimed, lockPath, *movedStatus);
    return false;
  }
  if (reclaimableThrough(judged->file, *nowStatus)) {
    // The lock's name is free, which is all the reclaim is for; what cannot
    // be deleted stays under a name that no other process uses.
    if (movedStatus->isDirectory()) {
      ignoreError(platformRemoveAll(reclaimed));
    } else {
      ignoreError(platformUnlink(reclaimed));
    }
    return true;
  }
  restoreDisplacedRuntimeSetLock(reclaimed, lockPath, *movedStatus);
  return false;
}

}  // namespace

bool runtimeSetTryReclaimLock(const std::string& lockPath, const std::string& contenderToken) {
  return reclaimRuntimeSetLock(lockPath, contenderToken, true);
}

namespace {

// Traces a liveness decision once for as long as it stays the same: a
// waiter decides anew at every attempt.
bool decided(const runtimeSetLockOwnerRecord& owner, bool here, bool alive, const char* why) {
  if (traceEnabled()) {
    static std::string last;
    std::string line = "lock holder pid " + std::to_string(owner.PID) +
                       (here ? "" : " in another PID namespace or boot") + (alive ? " taken as alive: " : " gone: ") +
                       why;
    if (line != last) VANTREL_TRACE(line);
    last = std::move(line);
  }
  return alive;
}

}  // namespace

bool runtimeSetOwnerAlive(const runtimeSetLockOwnerRecord& owner, RuntimeSetRecordLock recordLock,
                          const FileStatus& lockStatus) {
  // A record from before the scope existed is judged as it always was, so
  // that a launcher of either age decides alike about it.
  if (!owner.Scope) {
    const bool alive = processAlive(owner.PID);
    return decided(owner, true, alive, alive ? "its PID answers (a record without scope)" : "no such process");
  }
  // The kernel drops a record lock when the last descriptor of its open
  // file description closes, however its holder ends and in whatever
  // namespace, and nobody holds one after a reboot: where the holder keeps
  // one and the file system can answer, the answer is the holder's life.
  const bool lockAnswers = runtimeSetLockOwnerKeepsRecordLock(owner) && recordLock != RuntimeSetRecordLock::unknown;
  const bool held = recordLock == RuntimeSetRecordLock::held;
  if (runtimeSetLockOwnerInThisNamespace(owner)) {
    if (!processAlive(owner.PID)) return decided(owner, true, false, "no such process");
    // A holder killed but not yet reaped by its parent still answers
    // signal 0.
    if (platformRuntimeSetLockProcessEnded(owner.PID)) return decided(owner, true, false, "ended, not yet reaped");
    // The PID may have been given to another process since: after the
    // holder died, or after its whole namespace ended and a new one was
    // given its number. Where both the record and the kernel know the
    // process's identity, the PID counts only while it names the holder.
    if (const auto identity = runtimeSetLockOwnerProcessIdentity(owner)) {
      const auto current = platformRuntimeSetLockProcessIdentity(owner.PID);
      if (current && *current != *identity) return decided(owner, true, false, "its PID names another process now");
    }
    // A live holder here is never judged by its record lock: a holder that
    // has just released drops the record lock while it lives on, and a
    // prober that read its record a moment before would take the release for
    // a death and move the next holder's lock aside.
    return decided(owner, true, true, "its PID answers");
  }
  // The PID names another process, or none, here: only the record lock or
  // the lease can tell.
  if (lockAnswers) return decided(owner, false, held, held ? "record lock held" : "record lock free");
  // Every renewal rewrites the file, so its modification time bounds the
  // lease: a lease written further ahead than one renewal period (by a
  // clock that runs fast) counts only that far.
  const int64_t now = runtimeSetLockClock();
  if (now >= owner.LeaseExpires) return decided(owner, false, false, "lease ran out (no record lock to ask)");
  // A file without a status, or modified before the lease period that ends
  // now, was not renewed in time.
  const bool renewed = lockStatus.hasRecord() && now - runtimeSetLockLeaseMs < lockStatus.modifiedMs();
  return decided(owner, false, renewed,
                 renewed ? "lease not yet run out (no record lock to ask)"
                         : "lease not renewed for a lease period (no record lock to ask)");
}

bool runtimeSetOwnerReclaimable(const FileStatus& status, const std::optional<runtimeSetLockOwnerRecord>& owner,
                                RuntimeSetRecordLock recordLock) {
  // A valid record is judged by its holder's life alone: a live owner keeps
  // its lock however old it is.
  if (owner) return !runtimeSetOwnerAlive(*owner, recordLock, status);
  if (!status.hasRecord()) return false;
  // A file without a valid record may be one that its writer is still
  // working on (or a reader caught mid-write); its fresh modification time
  // keeps contenders off it. A time in the future gives a negative age and
  // never qualifies, however far ahead it is.
  const int64_t modified = status.modifiedMs();
  const int64_t now = runtimeSetLockClock();
  return modified <= now && now - modified >= runtimeSetOwnerlessStaleMs;
}

void restoreDisplacedRuntimeSetLock(const std::string& reclaimed, const std::string& lockPath,
                                    const FileStatus& status) {
  // A hard link keeps the inode, so a live holder's descriptor matches the
  // lock's name again. If the name has been taken meanwhile the link fails
  // and the displaced object stays where it is, under a name no other
  // process uses. A directory cannot be linked and is never put back.
  if (!status.isRegular()) return;
  // Once linked back, the displaced name is a second link to the same lock,
  // harmless if it cannot be dropped.
  if (platformLink(reclaimed, lockPath)) ignoreError(platformUnlink(reclaimed));
}

Status assertRuntimeSetLockOwner(const runtimeSetLock* lock) {
  if (lock == nullptr || !lock->file.isOpen()) return fail(lockMissingMessage);
  auto descriptorStatus = lock->file.stat();
  auto pathStatus = platformLstat(lock->path);
  auto owner = runtimeSetLockOwner(lock->path);
  if (!holdsLockObject(descriptorStatus, pathStatus, owner, lock->token)) return fail(lockOwnershipChangedMessage);
  return {};
}

Status refreshRuntimeSetLock(runtimeSetLock* lock) {
  if (auto owned = assertRuntimeSetLockOwner(lock); !owned) return owned;
  if (auto written = writeRuntimeSetLockRecord(lock->file, lock->token, lock->recordLocked); !written) return written;
  return assertRuntimeSetLockOwner(lock);
}

Status releaseRuntimeSetLock(runtimeSetLock* lock) {
  // Where ownership is lost, that is the error returned and the descriptor
  // is closed only because it is of no further use.
  if (auto owned = assertRuntimeSetLockOwner(lock); !owned) {
    if (lock != nullptr && lock->file.isOpen()) ignoreError(lock->file.close());
    return owned;
  }
  // The descriptor's status is taken once more and kept: after the rename it
  // is the only evidence of which object was ours.
  auto descriptorStatus = lock->file.stat();
  auto pathStatus = platformLstat(lock->path);
  auto owner = runtimeSetLockOwner(lock->path);
  if (!holdsLockObject(descriptorStatus, pathStatus, owner, lock->token)) {
    ignoreError(lock->file.close());
    return fail(lockOwnershipChangedMessage);
  }
  // The name is freed by moving the object to a private name first: the
  // object is removed only once it has been proved to be our own lock, and
  // a lock that another process created under the name meanwhile is put back.
  // The descriptor, and with it the record lock, is given up only once the
  // object has left the name: until then a prober elsewhere, which goes by
  // the record lock, must find this live holder's lock held.
  const std::string released = lock->path + ".released-" + lock->token;
  Status renamed = platformRename(lock->path, released);
  if (renamed && runtimeSetLockReleaseObserver) runtimeSetLockReleaseObserver();
  Status closed = lock->file.close();
  if (!renamed) return renamed;
  auto releasedStatus = platformLstat(released);
  auto releasedOwner = runtimeSetLockOwner(released);
  if (releasedStatus && runtimeSetSameLockObject(*descriptorStatus, *releasedStatus) &&
      ownRecord(releasedOwner, lock->token)) {
    VANTREL_TRACE("lock " + lock->path + ": released");
    Status removed = platformUnlink(released);
    // The name is free and the file gone either way; a close error is still
    // the first thing to report.
    if (!closed) return closed;
    return removed;
  }
  restoreDisplacedRuntimeSetLock(released, lock->path, releasedStatus ? *releasedStatus : FileStatus());
  return fail(lockOwnershipChangedMessage);
}

void attachRuntimeLockReleaseError(Status& result, const Status& releaseResult) {
  if (releaseResult) return;
  if (result) {
    result = fail(releaseResult.error());
    return;
  }
  // The operation's error survives as text; the chain continues with the
  // release error alone, so callers test the release's causes.
  result = fail(Error::joined(result.error(), "runtime lock release failed", releaseResult.error()));
}

HeldRuntimeSetLock::HeldRuntimeSetLock(HeldRuntimeSetLock&& other) noexcept
    : lock_(std::move(other.lock_)), held_(std::exchange(other.held_, false)) {}

HeldRuntimeSetLock& HeldRuntimeSetLock::operator=(HeldRuntimeSetLock&& other) noexcept {
  if (this != &other) {
    // The lock given up here belongs to no operation any more, so there is
    // no result its release error could join.
    ignoreError(release());
    lock_ = std::move(other.lock_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

HeldRuntimeSetLock::~HeldRuntimeSetLock() {
  // Reached with the lock still held only on a way out that returns no
  // result of the operation; the release itself is what matters.
  ignoreError(release());
}

Status HeldRuntimeSetLock::release() {
  if (!held_) return {};
  // Cleared first: the release is attempted once, whatever its outcome.
  held_ = false;
  return releaseRuntimeSetLock(&lock_);
}

void HeldRuntimeSetLock::releaseInto(Status& result) { attachRuntimeLockReleaseError(result, release()); }

}  // namespace vantrel
