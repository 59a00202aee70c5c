#include "mutation/snapshot.h"

#include <string_view>

#include "cache/staged_copy.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"
#include "lock/runtime_lock_unix.h"

extern char** environ;

namespace vantrel {
namespace {

// Fills the freshly created snapshot directory. Any error leaves the
// directory for the caller to remove.
Status fillMutationSnapshot(const std::string& snapshotDirectory, const std::string& sourceDirectory,
                            const std::string& binaryName, const std::vector<std::string>& names,
                            const Verifier& verifier, const MaintainLease& maintainLease) {
  // The directory came from a name pattern in a directory that other users
  // may write; refuse it unless it really is our own directory.
  if (auto safe = requireSafeRuntimeDirectory(snapshotDirectory); !safe) {
    return fail(std::move(safe.error()).wrap(mutationSnapshotUnsafePhrase));
  }
  for (const std::string& name : names) {
    const std::string sourcePath = joinPath({sourceDirectory, name});
    auto expectedDigest = fileSHA256(sourcePath);
    if (!expectedDigest) return fail(expectedDigest.error());
    auto stagedPath = copyRuntimeStage(sourcePath, snapshotDirectory, name == binaryName, maintainLease);
    if (!stagedPath) return fail(stagedPath.error());
    // The cached file is hashed on both sides of its copy: a launcher that
    // ignores the lock, or anyone else, may rewrite or relink it while it is
    // read, and then the copy is a mixture that no release ever shipped.
    auto stagedDigest = fileSHA256(*stagedPath);
    if (!stagedDigest || *stagedDigest != *expectedDigest || !pathMatchesSHA256(sourcePath, *expectedDigest)) {
      return fail(mutationSnapshotChangedMessage + name);
    }
    if (auto renamed = platformRename(*stagedPath, joinPath({snapshotDirectory, name})); !renamed) return renamed;
  }
  // The copy is what the child will run, so it must pass the same check as
  // the cache, on its own path.
  auto ready = runtimeSetReady(snapshotDirectory, binaryName, verifier);
  if (!ready) return fail(std::move(ready.error()));
  if (!*ready) return fail(mutationSnapshotVerificationMessage);
  return {};
}

bool withheldFromMutationChild(std::string_view name) {
  for (const char* withheld : mutationWithheldEnvironmentNames) {
    if (equalFoldAscii(name, withheld)) return true;
  }
  return false;
}

}  // namespace

Result<MutationSnapshot> createMutationRuntimeSnapshot(const std::string& executable, const Verifier& verifier,
                                                       const MaintainLease& maintainLease) {
  const std::string sourceDirectory = dirName(executable);
  const std::string binaryName = baseName(executable);
  const auto [names, complete] = runtimeSetNames(sourceDirectory, binaryName);
  if (!complete) return fail(mutationSnapshotIncompleteMessage);

  auto created = platformCreatePrivateMutationRuntimeDirectory();
  if (!created) return fail(created.error());
  const std::string snapshotDirectory = *created;
  // Removed directly rather than through the replaceable clean-up of the
  // mutation run: a failed snapshot never reaches a caller who owns it. The
  // filling error is the one to report, whatever the removal leaves.
  if (auto filled =
          fillMutationSnapshot(snapshotDirectory, sourceDirectory, binaryName, names, verifier, maintainLease);
      !filled) {
    ignoreError(platformRemoveAll(snapshotDirectory));
    return fail(filled.error());
  }
  return MutationSnapshot{snapshotDirectory, joinPath({snapshotDirectory, binaryName})};
}

std::vector<std::string> mutationSnapshotEnvironment() {
  std::vector<std::string> entries;
  if (environ == nullptr) return entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" is all name; it is matched like any other.
    if (withheldFromMutationChild(text.substr(0, text.find('=')))) continue;
    entries.emplace_back(text);
  }
  return entries;
}

}  // namespace vantrel
