// Publication: how a new runtime set replaces the one in a version directory
// so that a launcher killed at any step leaves a state the next launch can
// roll back or forward, and a publication that fails recovers at once.
#pragma once

#include <functional>
#include <string>

#include "cache/inventory.h"
#include "core/error.h"

namespace vantrel {

inline constexpr char incompleteSourceMessage[] = "source release does not contain a complete runtime set";
inline constexpr char sourceVerificationFailedPhrase[] = "source runtime binary failed verification";
inline constexpr char publishedVerificationFailedMessage[] = "published package-cache runtime set failed verification";
inline constexpr char publicationLockChangedPhrase[] = "publication failed and lock ownership changed";
inline constexpr char recoveryFailedPhrase[] = "package-cache recovery failed";

/// Moves a file within one directory; the publication moves current targets
/// into its transaction and installs stage files with it.
using RenameFile = std::function<Status(const std::string& from, const std::string& to)>;

/// How the new files become stage files.
enum class StageSource {
  copy,  // copied; the source directory stays as it was
  move,  // renamed where one file system holds both (see moveRuntimeStage), copied elsewhere
};

/// Publishes the runtime set in `sourceDirectory` into `destinationDirectory`
/// (created with its parents, 0755) under the directory's runtime-set lock:
/// after reconciling earlier leftovers, and unless the destination is ready
/// by then, the new files are staged beside their targets, the current
/// targets are moved into a backup transaction that is then marked retired,
/// the stage files are renamed into place with `renameFile`, the new set is
/// checked with `verifier`, and only then is the transaction discarded.
/// After a failure that this process survives, reconciliation runs at once
/// under the lock; a destination found ready at that point counts as success.
[[nodiscard]] Status publishRuntimeSetWithRecoveryAndRenamer(const std::string& sourceDirectory,
                                                             const std::string& destinationDirectory,
                                                             const std::string& binaryName, const Verifier& verifier,
                                                             const RenameFile& renameFile,
                                                             StageSource stageSource = StageSource::copy);

/// The same with the platform's atomic rename.
[[nodiscard]] Status publishRuntimeSetWithRecovery(const std::string& sourceDirectory,
                                                   const std::string& destinationDirectory,
                                                   const std::string& binaryName, const Verifier& verifier,
                                                   StageSource stageSource = StageSource::copy);

}  // namespace vantrel
