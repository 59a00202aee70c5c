/*
 * Keeps the process-wide trace switch and the phase marks, which collect in call order until
 * traceClosing() turns them into one line on standard error.
 */
#include "core/trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/platform_unix.h"
#include "core/text.h"

namespace vantrel {
namespace detail {

int traceSetting = -1;

// An unset variable stores 0 rather than -1, so traceEnabled() does not read the environment
// again.
bool readTraceSetting() {
  const char* value = std::getenv("VANTREL_LOG");
  traceSetting = value != nullptr && std::string_view(value) == "debug" ? 1 : 0;
  return traceSetting != 0;
}

}  // namespace detail

void traceLine(std::string_view text) {
  platformWriteText(STDERR_FILENO, boundedLine("vantrel: debug: " + escapeNonPrintable(text) + "\n"));
}

namespace {

struct PhaseMarks {
  std::vector<std::pair<std::string, int64_t>> marks;
  bool closed = false;
};

PhaseMarks& phaseMarks() {
  static PhaseMarks marks;
  return marks;
}

}  // namespace

void tracePhase(std::string_view name) { phaseMarks().marks.emplace_back(std::string(name), platformMonotonicNs()); }

void traceClosing() {
  PhaseMarks& phases = phaseMarks();
  // execBinary() and reportError() both call this, so after a failed exec the second call stops
  // here.
  if (!traceEnabled() || phases.closed || phases.marks.empty()) return;
  phases.closed = true;
  const int64_t now = platformMonotonicNs();
  std::string line = "phases:";
  for (size_t i = 0; i < phases.marks.size(); ++i) {
    // A phase ends where the next begins, the last one at now: marks at 0, 2 and 5 ms with now at
    // 9 give 2.0ms, 3.0ms and 4.0ms.
    const int64_t end = i + 1 < phases.marks.size() ? phases.marks[i + 1].second : now;
    line += " " + phases.marks[i].first + " " + traceDuration(phases.marks[i].second, end) + ",";
  }
  traceLine(line + " total " + traceDuration(phases.marks.front().second, now));
}

std::string traceDuration(int64_t startNs, int64_t endNs) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1fms", static_cast<double>(endNs - startNs) / 1e6);
  return buffer;
}

}  // namespace vantrel
