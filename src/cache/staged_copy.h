// The staged copy: how runtime files enter a cache directory (and a private
// snapshot) without ever being written in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cache/inventory.h"
#include "core/error.h"

namespace vantrel {

/// Stage files are hidden siblings of their target: this prefix and a random
/// decimal number.
inline constexpr char runtimeStagePrefix[] = ".zelk-runtime-stage-";
inline constexpr int runtimeStageCreateAttempts = 10000;

/// True for a stage file's name: the prefix followed by decimal digits only.
bool runtimeStageName(std::string_view name);
inline constexpr size_t runtimeStageBufferSize = 1048576;

/// Copies `sourcePath` (a final symbolic link is followed) into a new stage
/// file ".zelk-runtime-stage-<n>" created exclusively in
/// `destinationDirectory`, gives it mode 0755 (`executable`) or 0644 through
/// its descriptor, and syncs it. The caller owns the returned path: it renames
/// the file into place or removes it. On failure no stage file remains and
/// the error is the operating system's or `maintainLease`'s, unchanged.
///
/// While copying, `maintainLease` (when given) is called between passes once
/// at least runtimeSetLockHeartbeatMs (read from runtimeSetLockElapsedClock)
/// have passed since the copy started or since its last successful call.
[[nodiscard]] Result<std::string> copyRuntimeStage(const std::string& sourcePath,
                                                   const std::string& destinationDirectory, bool executable,
                                                   const MaintainLease& maintainLease);

/// copyRuntimeStage for a source that its caller gives up: where it lies on
/// the destination's file system as a regular file of one link, it gets its
/// mode and is synced through its own descriptor, then becomes the stage
/// file by a rename, and no byte is copied. Anywhere else it is copied as
/// copyRuntimeStage copies it, and stays where it is.
[[nodiscard]] Result<std::string> moveRuntimeStage(const std::string& sourcePath,
                                                   const std::string& destinationDirectory, bool executable,
                                                   const MaintainLease& maintainLease);

}  // namespace vantrel
