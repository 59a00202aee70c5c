// Reconciliation: what the next holder of the runtime-set lock does with the
// backup transactions that an interrupted or failed publication left in a
// version directory.
#pragma once

#include <string>

#include "cache/inventory.h"
#include "core/error.h"
#include "lock/runtime_lock.h"

namespace vantrel {

inline constexpr char multiplePendingBackupsMessage[] =
    "multiple package-cache backup transactions require manual recovery";
inline constexpr char backupConflictMessage[] = "package-cache backup conflicts with current target: ";
inline constexpr char backupRestoreFailedMessage[] = "package-cache backup restoration failed: ";

/// Deals with every transaction in `directory`, under the held `lock`:
/// cleanup-only transactions are finished; when the runtime set is ready
/// every other one is discarded (roll forward); otherwise empty open ones
/// are discarded and the one pending transaction's members are put back
/// (roll back). Two or more pending transactions, a present target that
/// conflicts with an open transaction's member, or an unsafe entry fail with
/// an error and change nothing. Success does not mean the set is ready.
[[nodiscard]] Status reconcileRuntimeBackups(const std::string& directory, const std::string& binaryName,
                                             const Verifier& verifier, runtimeSetLock* lock);

}  // namespace vantrel
