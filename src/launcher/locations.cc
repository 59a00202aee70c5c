/*
 * Derives paths from the environment, where the first setting found wins and the temporary
 * directory is the last resort. binPath() builds on cacheDir(), so each call repeats the choice
 * and its trace line.
 */
#include "launcher/locations.h"

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/trace.h"

namespace vantrel {
std::string cacheDir() {
  const auto chosen = [](std::string dir, std::string_view reason) {
    VANTREL_TRACE("cache directory " + dir + " (" + std::string(reason) + ")");
    return dir;
  };
  // Taken whole, with no binaryName appended as in the cases below.
  if (const char* cache = platformSetting("ZELK_CACHE_DIR")) return chosen(cache, "ZELK_CACHE_DIR");
  if (const char* xdg = platformSetting("XDG_CACHE_HOME")) return chosen(joinPath({xdg, binaryName}), "XDG_CACHE_HOME");
  if (const char* home = platformSetting("HOME")) return chosen(joinPath({home, ".cache", binaryName}), "HOME");
  return chosen(joinPath({platformTemporaryDirectory(), binaryName}),
                "no ZELK_CACHE_DIR, XDG_CACHE_HOME or HOME: temporary directory");
}

// ensureBinary() and removeOldVersions() take this path apart again, so the version must stay the
// binary's parent directory.
std::string binPath() { return joinPath({cacheDir(), pinnedReleaseVersion, binaryName}); }

std::string defaultManagedInstallDir() {
  if (const char* home = platformSetting("HOME")) return joinPath({home, ".local", "bin"});
  return joinPath({platformTemporaryDirectory(), "vantrel-managed"});
}

}  // namespace vantrel
