// The private snapshot from which install and uninstall run.
//
// While the runtime-set lock of the cache's version directory is held, the
// cached runtime set is copied into a fresh directory that only the current
// user can reach, each copy is proved identical to the cached file, and the
// copy is verified with the same check that guards the cache. Once the lock
// is released other launchers may change the cache; the command keeps
// running from its own copy.
#pragma once

#include <string>
#include <vector>

#include "cache/inventory.h"
#include "core/error.h"

namespace vantrel {

inline constexpr char mutationSnapshotIncompleteMessage[] = "cached runtime assets changed before mutation snapshot";
inline constexpr char mutationSnapshotUnsafePhrase[] = "owner-private mutation runtime snapshot is unsafe";
inline constexpr char mutationSnapshotChangedMessage[] =
    "cached runtime asset changed while mutation snapshot was copied: ";
inline constexpr char mutationSnapshotVerificationMessage[] = "private mutation runtime snapshot failed verification";

/// The environment variables a mutation child never receives, matched by
/// name under Unicode simple case folding.
inline constexpr const char* mutationWithheldEnvironmentNames[] = {"ZELK_ASSETS_DIR", "ZELK_UI_ASSETS_DIR"};

/// A verified owner-private copy of the runtime set. The caller owns
/// `snapshotDirectory` and removes it once the child has ended.
struct MutationSnapshot {
  std::string snapshotDirectory;
  std::string snapshotExecutable;  // snapshotDirectory joined with the binary's name
};

/// Copies the runtime set beside `executable` (the cached native binary) into
/// a new "vantrel-mutation-*" directory (0700) in the temporary directory and
/// checks the copy with `verifier`. The caller must hold the runtime-set lock
/// of the executable's directory, unless that directory is on a read-only
/// file system; `maintainLease` refreshes the lock during long copies. On failure nothing of the snapshot remains and
/// the cache is left as it was:
///   - mutationSnapshotIncompleteMessage when the set is not complete
///     (nothing is created),
///   - the creation error of the directory, unchanged,
///   - the safety check's error wrapped with mutationSnapshotUnsafePhrase,
///   - a hashing, copying or rename error, unchanged,
///   - mutationSnapshotChangedMessage followed by the member's name when the
///     copy differs from the cached file or the cached file changed meanwhile,
///   - mutationSnapshotVerificationMessage.
[[nodiscard]] Result<MutationSnapshot> createMutationRuntimeSnapshot(const std::string& executable,
                                                                     const Verifier& verifier,
                                                                     const MaintainLease& maintainLease);

/// The process environment, in its order, without the withheld entries. An
/// entry's name is the text before its first "=", or the whole entry.
std::vector<std::string> mutationSnapshotEnvironment();

}  // namespace vantrel
