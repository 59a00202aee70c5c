#include "launcher/locations.h"

#include "core/path.h"
#include "core/platform_unix.h"

namespace vantrel {
std::string cacheDir() {
  if (const char* cache = platformSetting("ZELK_CACHE_DIR")) return cache;
  if (const char* xdg = platformSetting("XDG_CACHE_HOME")) return joinPath({xdg, binaryName});
  if (const char* home = platformSetting("HOME")) return joinPath({home, ".cache", binaryName});
  return joinPath({platformTemporaryDirectory(), binaryName});
}

std::string binPath() { return joinPath({cacheDir(), pinnedReleaseVersion, binaryName}); }

std::string defaultManagedInstallDir() {
  if (const char* home = platformSetting("HOME")) return joinPath({home, ".local", "bin"});
  return joinPath({platformTemporaryDirectory(), "vantrel-managed"});
}

}  // namespace vantrel
