// Which launcher build this is: its own version (not the native tool's,
// which `--version` reports), the source revision it was built from and
// the processor it was built for. The trace opens with it and the update
// notice names it, so that a bug report says which launcher ran.
#pragma once

#include <string>

namespace vantrel {

/// "0.8.1-1, source revision 2af2625e85b6, linux/amd64": the version is the
/// Debian package's; the revision is "unknown" for a build outside a git
/// checkout and ends in "-modified" for one with uncommitted changes.
std::string launcherBuild();

}  // namespace vantrel
