// The readiness check of every launch, made under the runtime-set lock after
// leftovers of interrupted publications have been reconciled.
#pragma once

#include <string>

#include "cache/inventory.h"
#include "core/error.h"

namespace vantrel {

struct ReadyResult {
  bool ready;
  Status result;
};

/// Creates `directory` (with its parents, 0755) if needed, refuses one that
/// is not a real directory, takes its lock, reconciles, and answers whether
/// the runtime set is ready. `ready` is false whenever an error arose before
/// the check itself; it can be true together with an error when only the
/// release of the lock failed.
ReadyResult runtimeSetReadyLocked(const std::string& directory, const std::string& binaryName,
                                  const Verifier& verifier);

}  // namespace vantrel
