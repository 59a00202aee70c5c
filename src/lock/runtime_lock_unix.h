// The lock's operating-system layer: the platform services that the lock,
// the package cache and the mutation snapshot rely on.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/platform_unix.h"

namespace vantrel {

/// Opens an owner record for reading.
[[nodiscard]] Result<File> platformOpenRuntimeSetLockOwner(const std::string& path);

/// True when the status carries the platform's stat record and its link
/// count is exactly 1.
bool platformRuntimeSetFileLinkCountOne(const FileStatus& status);

/// Signal-0 probe: alive unless the probe fails with ESRCH; PID <= 0 is dead.
bool platformRuntimeSetLockProcessAlive(int64_t pid);

/// A new owner-private directory "vantrel-mutation-*" (0700) in the
/// temporary directory.
[[nodiscard]] Result<std::string> platformCreatePrivateMutationRuntimeDirectory();

}  // namespace vantrel
