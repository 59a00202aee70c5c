#include "launcher/locations.h"

#include <cstdlib>

#include "core/path.h"
#include "core/platform_unix.h"

namespace vantrel {
namespace {

// An empty value counts as unset.
const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string cacheDir() {
  if (const char* cache = setting("ZELK_CACHE_DIR")) return cache;
  if (const char* xdg = setting("XDG_CACHE_HOME")) return joinPath({xdg, binaryName});
  if (const char* home = setting("HOME")) return joinPath({home, ".cache", binaryName});
  return joinPath({platformTemporaryDirectory(), binaryName});
}

std::string binPath() { return joinPath({cacheDir(), pinnedReleaseVersion, binaryName}); }

std::string defaultManagedInstallDir() {
  if (const char* home = setting("HOME")) return joinPath({home, ".local", "bin"});
  return joinPath({platformTemporaryDirectory(), "vantrel-managed"});
}

}  // namespace vantrel
