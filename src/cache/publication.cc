#include "cache/publication.h"

#include <map>
#include <set>
#include <vector>

#include "cache/backup.h"
#include "cache/readiness.h"
#include "cache/reconcile.h"
#include "cache/staged_copy.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"

namespace vantrel {

namespace {

// One publication while this process holds the destination's lock.
class LockedPublication {
 public:
  LockedPublication(const std::string& sourceDirectory, const std::string& destinationDirectory,
                    const std::string& binaryName, const std::vector<std::string>& sourceNames,
                    const Verifier& verifier, const RenameFile& renameFile, StageSource stageSource,
                    runtimeSetLock* lock)
      : sourceDirectory_(sourceDirectory),
        destinationDirectory_(destinationDirectory),
        binaryName_(binaryName),
        sourceNames_(sourceNames),
        verifier_(verifier),
        renameFile_(renameFile),
        stageSource_(stageSource),
        lock_(lock) {}

  Status run() {
    // Under the lock the publication finishes (or recovers) as it would
    // without an interrupt, so that no transaction is left for the next
    // launch to repair; the interrupt is acted on once the lock is released.
    const InterruptDeferral deferral;
    Status result = publish();
    // A stage file belongs to this publication until it is renamed into
    // place; whatever is still staged goes before the lock is given up. One
    // that cannot be removed is never part of a runtime set, and the
    // publication's own outcome is what the caller needs.
    for (const auto& [name, path] : staged_) ignoreError(platformUnlink(path));
    staged_.clear();
    return result;
  }

 private:
  Result<bool> destinationReady() const { return runtimeSetReady(destinationDirectory_, binaryName_, verifier_); }
  Status assertOwner() const { return assertRuntimeSetLockOwner(lock_); }

  Status publish() {
    if (auto refreshed = refreshRuntimeSetLock(lock_); !refreshed) return refreshed;
    // Leftovers of an earlier publication are finished first, so that this
    // one never adds a second pending transaction.
    if (auto reconciled = reconcileRuntimeBackups(destinationDirectory_, binaryName_, verifier_, lock_); !reconciled) {
      return reconciled;
    }
    // Another launcher published while this one waited for the lock, or
    // reconciliation restored a good set: nothing to replace.
    auto ready = destinationReady();
    if (!ready) return fail(std::move(ready.error()));
    if (*ready) {
      VANTREL_TRACE("publication: " + destinationDirectory_ + " is ready already; nothing to replace");
      return {};
    }

    Status operation = mainSequence();
    if (operation) {
      VANTREL_TRACE("publication: installed and checked; discarding the backup transaction");
      return discardTransaction();
    }
    VANTREL_TRACE("publication failed, recovering: " + operation.error().message());
    return recover(operation.error());
  }

  Status mainSequence() {
    if (auto stagedAll = stage(); !stagedAll) return stagedAll;
    if (auto refreshed = refreshRuntimeSetLock(lock_); !refreshed) return refreshed;
    auto reserved = createRuntimeBackupDirectory(destinationDirectory_);
    if (!reserved) return fail(reserved.error());
    backupDirectory_ = *reserved;
    VANTREL_TRACE("publication: staged " + std::to_string(staged_.size()) + " files; backup transaction " +
                  backupDirectory_);
    if (auto retiredAll = retire(); !retiredAll) return retiredAll;
    if (auto owned = assertOwner(); !owned) return owned;
    if (runtimeBackupCrashObserver) {
      if (auto observed = runtimeBackupCrashObserver("before-retirement-marker", backupDirectory_); !observed) {
        return observed;
      }
    }
    // The marker tells a later launch that every previous target is in the
    // transaction, so that what it then finds in place came from here.
    if (auto marked = createRuntimeBackupMarker(backupDirectory_, runtimeBackupRetiredMarker); !marked) return marked;
    VANTREL_TRACE("publication: previous files retired into the transaction; installing");
    if (auto installed = install(); !installed) return installed;
    auto ready = destinationReady();
    if (!ready) return fail(std::move(ready.error()));
    if (!*ready) return fail(publishedVerificationFailedMessage);
    return assertOwner();
  }

  // Stage files lie in the destination itself, so that every installing
  // rename stays within one directory and is atomic.
  Status stage() {
    for (const std::string& name : sourceNames_) {
      const auto stageOne = stageSource_ == StageSource::move ? moveRuntimeStage : copyRuntimeStage;
      auto staged = stageOne(joinPath({sourceDirectory_, name}), destinationDirectory_, name == binaryName_,
                             [this]() { return refreshRuntimeSetLock(lock_); });
      if (!staged) return fail(staged.error());
      staged_[name] = *staged;
    }
    return {};
  }

  Status retire() {
    const std::vector<std::string> retireNames = {binaryName_};
    std::set<std::string> retired;
    for (const std::string& name : retireNames) {
      if (auto owned = assertOwner(); !owned) return owned;
      if (!retired.insert(name).second) continue;
      const std::string target = joinPath({destinationDirectory_, name});
      auto status = platformLstat(target);
      if (!status) {
        if (status.error().is(ENOENT)) continue;
        return fail(status.error());
      }
      if (!platformRuntimeSetSingleLinkFile(*status)) {
        return fail(unsafeTargetMessage + escapeNonPrintable(target));
      }
      if (auto moved = renameFile_(target, joinPath({backupDirectory_, name})); !moved) return moved;
    }
    return {};
  }

  Status install() {
    for (const std::string& name : sourceNames_) {
      if (auto owned = assertOwner(); !owned) return owned;
      const std::string& stagedPath = staged_.at(name);
      const std::string target = joinPath({destinationDirectory_, name});
      if (auto renamed = renameFile_(stagedPath, target); !renamed) {
        // A rename that reports failure may still have left the very same
        // content in place; only then is the target as good as installed.
        auto identical = filesEqualSHA256(stagedPath, target);
        if (!identical || !*identical) return renamed;
        // The copy beside the target is surplus now, like any stage file.
        ignoreError(platformUnlink(stagedPath));
      }
      staged_.erase(name);
    }
    return {};
  }

  Status discardTransaction() {
    auto backup = inspectRuntimeBackupDirectory(destinationDirectory_, baseName(backupDirectory_), binaryName_);
    if (!backup) return fail(backup.error());
    return cleanupRuntimeBackup(*backup, lock_);
  }

  Status recover(const Error& operationErr) {
    // Without the lock this process may not touch the directory again; the
    // next holder reconciles whatever was left.
    if (auto owned = assertOwner(); !owned) {
      return fail(Error::withCause(
          std::string(publicationLockChangedPhrase) + ": " + operationErr.message() + ": " + owned.error().message(),
          owned.error()));
    }
    // A check that could not be made judged nothing: rolling back would be
    // a guess, so the transaction stays for a launch that can check.
    if (checkNotMade(operationErr)) return fail(operationErr);
    // Judged before recovery: a set that is ready now (installed before the
    // failure, or by a rename that reported failure) is kept.
    auto ready = destinationReady();
    if (!ready) return fail(std::move(ready.error()));
    const bool preserveWinner = *ready;
    if (!backupDirectory_.empty()) {
      if (auto recovered = reconcileRuntimeBackups(destinationDirectory_, binaryName_, verifier_, lock_); !recovered) {
        return fail(Error::joined(operationErr, recoveryFailedPhrase, std::move(recovered.error())));
      }
    }
    if (preserveWinner) return {};
    return fail(operationErr);
  }

  const std::string& sourceDirectory_;
  const std::string& destinationDirectory_;
  const std::string& binaryName_;
  const std::vector<std::string>& sourceNames_;
  const Verifier& verifier_;
  const RenameFile& renameFile_;
  const StageSource stageSource_;
  runtimeSetLock* lock_;
  std::map<std::string, std::string> staged_;  // target name -> stage path
  std::string backupDirectory_;
};

}  // namespace

Status publishRuntimeSetWithRecoveryAndRenamer(const std::string& sourceDirectory,
                                               const std::string& destinationDirectory, const std::string& binaryName,
                                               const Verifier& verifier, const RenameFile& renameFile,
                                               StageSource stageSource) {
  const auto [sourceNames, complete] = runtimeSetNames(sourceDirectory, binaryName);
  if (!complete) return fail(incompleteSourceMessage);
  if (verifier) {
    if (auto verified = verifier(joinPath({sourceDirectory, binaryName})); !verified) {
      if (checkNotMade(verified.error())) return fail(std::move(verified.error()));
      return fail(verified.error().wrap(sourceVerificationFailedPhrase));
    }
  }
  if (auto made = platformMkdirAll(destinationDirectory, 0755); !made) return made;
  if (auto safe = requireSafeRuntimeDirectory(destinationDirectory); !safe) return safe;
  auto lock = acquireVersionDirectoryLock(destinationDirectory);
  if (!lock) return fail(lock.error());
  HeldRuntimeSetLock held(std::move(*lock));

  Status result = LockedPublication(sourceDirectory, destinationDirectory, binaryName, sourceNames, verifier,
                                    renameFile, stageSource, held.get())
                      .run();
  held.releaseInto(result);
  return result;
}

Status publishRuntimeSetWithRecovery(const std::string& sourceDirectory, const std::string& destinationDirectory,
                                     const std::string& binaryName, const Verifier& verifier, StageSource stageSource) {
  return publishRuntimeSetWithRecoveryAndRenamer(sourceDirectory, destinationDirectory, binaryName, verifier,
                                                 platformRename, stageSource);
}

}  // namespace vantrel
