#include "core/trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/platform_unix.h"
#include "core/text.h"

namespace vantrel {
namespace detail {

int traceSetting = -1;

bool readTraceSetting() {
  const char* value = std::getenv("VANTREL_LOG");
  traceSetting = value != nullptr && std::string_view(value) == "debug" ? 1 : 0;
  return traceSetting != 0;
}

}  // namespace detail

void traceLine(std::string_view text) {
  platformWriteText(STDERR_FILENO, "vantrel: debug: " + escapeNonPrintable(text) + "\n");
}

std::string traceDuration(int64_t startNs, int64_t endNs) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fms", static_cast<double>(endNs - startNs) / 1e6);
  return buffer;
}

}  // namespace vantrel
