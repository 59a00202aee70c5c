// The scratch directories of downloads in the temporary directory.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

/// The name pattern of a download's scratch directory; the star stands for a
/// random string of lower-case letters and digits.
inline constexpr char scratchDirectoryPattern[] = "zelk-install-*";

/// No download lives this long (its transfer alone is bounded by minutes):
/// a scratch directory older than this is the leftover of a killed run.
inline constexpr int64_t staleScratchAgeMs = 24 * 60 * 60 * 1000;

/// True when `name` is what the pattern makes: "zelk-install-" followed by at
/// least one lower-case letter or digit, and nothing else.
bool isScratchDirectoryName(const std::string& name);

/// Removes from `temporaryDirectory` the scratch directories that a killed
/// download left: real directories (not symbolic links) named by the pattern,
/// owned by this user and last modified more than staleScratchAgeMs before
/// `nowMs`. Nothing else is touched; failures are ignored, as this is only
/// tidying up.
void removeStaleScratchDirectories(const std::string& temporaryDirectory, int64_t nowMs);

}  // namespace vantrel
