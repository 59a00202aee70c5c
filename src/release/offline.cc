#include "release/offline.h"

#include <cstdlib>
#include <string>

#include "core/text.h"

namespace vantrel {

Result<bool> parseOfflineSwitch(std::string_view value) {
  if (value.empty() || value == "0") return false;
  if (value == "1") return true;
  return fail("invalid " + std::string(offlineVariable) + ": neither 0 nor 1: " + quote(value));
}

Result<bool> offlineSwitchFromEnvironment() {
  const char* value = std::getenv(offlineVariable);
  return parseOfflineSwitch(value != nullptr ? value : "");
}

}  // namespace vantrel
