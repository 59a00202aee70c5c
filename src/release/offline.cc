/*
 * Reads the offline switch from the environment, passing an unset variable on as empty text so
 * both parse alike.
 */
#include "release/offline.h"

#include <cstdlib>
#include <string>

#include "core/text.h"

namespace vantrel {

Result<bool> parseOfflineSwitch(std::string_view value) { return parseSwitch(offlineVariable, value); }

Result<bool> offlineSwitchFromEnvironment() {
  const char* value = std::getenv(offlineVariable);
  return parseOfflineSwitch(value != nullptr ? value : "");
}

}  // namespace vantrel
