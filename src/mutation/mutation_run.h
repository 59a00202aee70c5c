// The locked mutation run: how install and uninstall reach the native tool.
//
// The launcher does not hand its process over for these commands. It takes
// the runtime-set lock of the version directory, checks the cached set,
// copies it into a private snapshot, releases the lock, and only then runs
// the snapshot's binary as a child, so that the command never runs from, or
// holds, the shared cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/inventory.h"
#include "core/error.h"

namespace vantrel {

inline constexpr char mutationMissingRunnerMessage[] = "missing mutation runtime runner";
inline constexpr char mutationTargetOverlapMessage[] =
    "refusing mutation target that overlaps the shared package cache: ";
inline constexpr char mutationCacheChangedMessage[] = "cached runtime assets changed before mutation launch";
inline constexpr char mutationSnapshotCleanupWarning[] = "vantrel: warning: private mutation snapshot cleanup failed: ";

/// Runs `executable` with the argument list (argument 0 not included) and
/// returns an error unless the run succeeded.
using MutationRunner = std::function<Status(const std::string& executable, const std::vector<std::string>& args)>;

/// Removes a mutation snapshot directory; by default the whole tree. The only
/// means by which a mutation run removes its snapshot.
extern std::function<Status(const std::string& directory)> runtimeMutationSnapshotCleanup;

/// Runs a mutation command from a private snapshot of the runtime set beside
/// `executable`, in this order: refuses a "--dir" target that is the version
/// directory itself (mutationTargetOverlapMessage followed by the target, as
/// given, before any lock is taken); checks the directory and takes its lock
/// (errors unchanged); refreshes the lease; requires the cached set to be
/// complete and accepted by `verifier` (mutationCacheChangedMessage); makes
/// the snapshot; releases the lock (a release error is returned and the child
/// is not started); then calls `runner` with the snapshot's executable and
/// `args` unchanged and returns its result. The lock is released exactly once
/// on every path and the snapshot is removed through
/// runtimeMutationSnapshotCleanup after the runner has returned; a failed
/// clean-up only writes the line mutationSnapshotCleanupWarning +
/// error.message() to standard error. An empty `runner` fails with
/// mutationMissingRunnerMessage. On a read-only file system, where the
/// lock's claim cannot be created, no lock is taken: the set must pass
/// requireReadOnlyRuntimeSetReady (its error is returned) and the snapshot is
/// made and run as above.
[[nodiscard]] Status execBinaryWithRuntimeLockAndRunner(const std::string& executable,
                                                        const std::vector<std::string>& args, const Verifier& verifier,
                                                        const MutationRunner& runner);

/// Starts `executable` (no search of PATH) with argument 0 `executable`, then
/// `args`, the mutation environment, and the launcher's standard streams and
/// working directory, and waits for it. No error for exit status 0; "exit
/// status N", or "signal: <description>" with " (core dumped)" for a child
/// that left a core; the platform's error when it cannot start.
[[nodiscard]] Status runMutationBinary(const std::string& executable, const std::vector<std::string>& args);

/// The value of the first "--dir" option, as "--dir=VALUE" (possibly empty)
/// or as "--dir" followed by VALUE; nullopt when there is none or the first
/// one is a bare "--dir" at the end.
std::optional<std::string> mutationTargetDirectory(const std::vector<std::string>& args);

/// True when both paths, made absolute and cleaned, are equal strings, or
/// both name existing directories (symbolic links followed) with the same
/// device and inode. Any failure answers no.
bool pathsReferToSameDirectory(const std::string& left, const std::string& right);

}  // namespace vantrel
