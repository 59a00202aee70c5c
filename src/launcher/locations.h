// Where the package cache, the version directory, the cached binary and the
// default install directory live. Pure computations on the environment and
// the build's constants, done afresh at every call.
#pragma once

#include <string>

#include "release/identity.h"

namespace vantrel {

/// ZELK_CACHE_DIR as it stands; else XDG_CACHE_HOME/vantrel; else
/// HOME/.cache/vantrel; else TMPDIR(or /tmp)/vantrel. Empty values count as unset.
std::string cacheDir();

/// cacheDir()/<pinnedReleaseVersion>/<binaryName>, cleaned.
std::string binPath();

/// HOME/.local/bin; else TMPDIR(or /tmp)/vantrel-managed.
std::string defaultManagedInstallDir();

}  // namespace vantrel
