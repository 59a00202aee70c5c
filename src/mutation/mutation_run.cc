#include "mutation/mutation_run.h"

#include <unistd.h>

#include "cache/readiness.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/process_unix.h"
#include "core/text.h"
#include "lock/runtime_lock.h"
#include "mutation/snapshot.h"

namespace vantrel {

std::function<Status(const std::string& directory)> runtimeMutationSnapshotCleanup = platformRemoveAll;

namespace {

void cleanUpMutationSnapshot(const std::string& snapshotDirectory) {
  auto removed = runtimeMutationSnapshotCleanup ? runtimeMutationSnapshotCleanup(snapshotDirectory) : Status{};
  if (removed) return;
  // Escaped as a whole, like the error line, for any text that did not pass
  // through an escape where it entered the message.
  platformWriteText(STDERR_FILENO,
                    mutationSnapshotCleanupWarning + escapeNonPrintable(removed.error().message()) + "\n");
}

// Copies the set into a snapshot, lets go of the cache (`releaseCache`),
// runs the command from the snapshot and removes it afterwards.
Status runFromSnapshot(const std::string& executable, const std::vector<std::string>& args, const Verifier& verifier,
                       const MutationRunner& runner, const MaintainLease& maintainLease,
                       const std::function<Status()>& releaseCache) {
  auto snapshot = createMutationRuntimeSnapshot(executable, verifier, maintainLease);
  if (!snapshot) return fail(interruptedOr(std::move(snapshot.error())));

  // The command may run for as long as the user likes; holding the lock
  // meanwhile would stall every other launcher of this user for that long,
  // so the child starts only after the release.
  Status result = releaseCache();
  if (result) result = runner(snapshot->snapshotExecutable, args);
  // The child has ended (or never started): the snapshot has no further use.
  cleanUpMutationSnapshot(snapshot->snapshotDirectory);
  return result;
}

// Everything that happens while the lock may be held. The explicit release
// before the child starts is the guard's one release, so the caller's on the
// way out finds nothing left to release.
Status runWithRuntimeLock(HeldRuntimeSetLock& lock, const std::string& executable, const std::vector<std::string>& args,
                          const Verifier& verifier, const MutationRunner& runner) {
  if (auto refreshed = refreshRuntimeSetLock(lock.get()); !refreshed) return refreshed;
  // A candidate check that an interrupt cut short fails too; that failure
  // says nothing about the cache or the snapshot.
  auto ready = runtimeSetReady(dirName(executable), baseName(executable), verifier);
  if (!ready) return fail(std::move(ready.error()));
  if (!*ready) return fail(interruptedOr(Error(mutationCacheChangedMessage)));
  return runFromSnapshot(
      executable, args, verifier, runner, [&lock]() { return refreshRuntimeSetLock(lock.get()); },
      [&lock]() { return lock.release(); });
}

// On a read-only file system no launcher can take the lock, and none can
// change the set while it is copied: there is no lease to keep and nothing
// to release.
Status runReadOnly(const Error& readOnlyCause, const std::string& executable, const std::vector<std::string>& args,
                   const Verifier& verifier, const MutationRunner& runner) {
  if (auto ready = requireReadOnlyRuntimeSetReady(dirName(executable), baseName(executable), verifier, readOnlyCause);
      !ready) {
    return ready;
  }
  const auto nothing = []() -> Status { return {}; };
  return runFromSnapshot(executable, args, verifier, runner, nothing, nothing);
}

}  // namespace

Status execBinaryWithRuntimeLockAndRunner(const std::string& executable, const std::vector<std::string>& args,
                                          const Verifier& verifier, const MutationRunner& runner) {
  if (!runner) return fail(mutationMissingRunnerMessage);
  const std::string versionDirectory = dirName(executable);
  // Installing into, or uninstalling from, the version directory would have
  // the command rewrite the shared runtime set behind every other launcher's
  // back; refuse it before anything of the cache is touched.
  if (const auto target = mutationTargetDirectory(args);
      target && pathsReferToSameDirectory(*target, versionDirectory)) {
    return fail(mutationTargetOverlapMessage + escapeNonPrintable(*target));
  }
  if (auto safe = requireSafeRuntimeDirectory(versionDirectory); !safe) return safe;
  auto acquired = acquireRuntimeSetLock(versionDirectory);
  if (!acquired) {
    if (runtimeSetLockDirectoryReadOnly(acquired.error())) {
      return runReadOnly(acquired.error(), executable, args, verifier, runner);
    }
    return fail(acquired.error());
  }
  HeldRuntimeSetLock lock(std::move(*acquired));
  Status result = runWithRuntimeLock(lock, executable, args, verifier, runner);
  lock.releaseInto(result);
  return result;
}

Status runMutationBinary(const std::string& executable, const std::vector<std::string>& args) {
  const std::vector<std::string> environment = mutationSnapshotEnvironment();
  ChildCommand command;
  command.program = executable;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(executable);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.environment = &environment;
  // The command is the user's: it gets the user's signals and decides
  // itself how to end, and the launcher waits for it to do so.
  command.interrupt = ChildInterrupt::forward;
  auto ended = platformRunChild(command);
  if (!ended) return fail(ended.error());
  if (childSucceeded(*ended)) return {};
  return fail(describeChildExit(*ended));
}

std::optional<std::string> mutationTargetDirectory(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--dir=")) return args[i].substr(6);
    if (args[i] == "--dir") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool pathsReferToSameDirectory(const std::string& left, const std::string& right) {
  const auto leftPath = absolutePath(left);
  const auto rightPath = absolutePath(right);
  if (!leftPath || !rightPath) return false;
  // Equal text needs no file system: a directory that does not exist yet is
  // still the same directory once the command creates it.
  if (*leftPath == *rightPath) return true;
  const auto leftStatus = platformStat(*leftPath);
  const auto rightStatus = platformStat(*rightPath);
  if (!leftStatus || !rightStatus || !leftStatus->isDirectory() || !rightStatus->isDirectory()) return false;
  return leftStatus->sameInode(*rightStatus);
}

}  // namespace vantrel
