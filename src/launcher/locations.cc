#include "launcher/locations.h"

#include <cstdlib>

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/trace.h"

namespace vantrel {
namespace {

// An empty value counts as unset.
const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string cacheDir() {
  const auto chosen = [](std::string dir, std::string_view reason) {
    VANTREL_TRACE("cache directory " + dir + " (" + std::string(reason) + ")");
    return dir;
  };
  if (const char* cache = setting("ZELK_CACHE_DIR")) return chosen(cache, "ZELK_CACHE_DIR");
  if (const char* xdg = setting("XDG_CACHE_HOME")) return chosen(joinPath({xdg, binaryName}), "XDG_CACHE_HOME");
  if (const char* home = setting("HOME")) return chosen(joinPath({home, ".cache", binaryName}), "HOME");
  return chosen(joinPath({platformTemporaryDirectory(), binaryName}),
                "no ZELK_CACHE_DIR, XDG_CACHE_HOME or HOME: temporary directory");
}

std::string binPath() { return joinPath({cacheDir(), pinnedReleaseVersion, binaryName}); }

std::string defaultManagedInstallDir() {
  if (const char* home = setting("HOME")) return joinPath({home, ".local", "bin"});
  return joinPath({platformTemporaryDirectory(), "vantrel-managed"});
}

}  // namespace vantrel
