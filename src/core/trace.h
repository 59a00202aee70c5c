// The debug trace. With VANTREL_LOG=debug the launcher writes one line per
// decision to standard error, each "vantrel: debug: " followed by the text
// and escaped as every other line is, so that the line stays one line. Any
// other value, or none, writes nothing: a trace point then costs the test of
// a flag read once per process, and its text is never built.
//
// Adding a line is one statement at the point of the decision:
//
//   VANTREL_TRACE("cache directory " + dir + " (XDG_CACHE_HOME)");
//
// Paths and outside text go in as they are (the whole line is escaped).
// A URL goes in through maskURL() (release/url_rule.h), which masks the
// password and shows a query as "?..."; nothing else secret goes in at all.
// The trace only reports: a trace point never changes what the run does.
// VANTREL_TRACE_PHASE("name") marks where a phase of the run begins, for
// the closing line's time per phase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

/// Writes "vantrel: debug: " + escapeNonPrintable(text) + "\n" to standard
/// error in one write. Call only through VANTREL_TRACE.
void traceLine(std::string_view text);

/// Milliseconds between two platformMonotonicNs() readings, as "12.3ms".
std::string traceDuration(int64_t startNs, int64_t endNs);

/// Marks the start of a phase of the run ("readiness check", "download",
/// ...); the closing line shows the time from each mark to the next.
void tracePhase(std::string_view name);

/// The closing line: "phases: <name> <time>, ..., total <time>", counted
/// from the first mark. Written once; later calls write nothing.
void traceClosing();

namespace detail {
// -1: not read yet, 0: off, 1: on. Tests set it (through testing::ScopedHook)
// to trace, or not, whatever the environment says.
extern int traceSetting;
bool readTraceSetting();
}  // namespace detail

/// True when this process traces: VANTREL_LOG was exactly "debug" at the
/// first call. Read once; later changes of the environment do not count.
inline bool traceEnabled() {
  if (detail::traceSetting < 0) return detail::readTraceSetting();
  return detail::traceSetting != 0;
}

}  // namespace vantrel

/// Marks a phase (see tracePhase) only when the trace is on.
#define VANTREL_TRACE_PHASE(name)                               \
  do {                                                          \
    if (::vantrel::traceEnabled()) ::vantrel::tracePhase(name); \
  } while (0)

/// Builds and writes a trace line only when the trace is on; the arguments
/// are not evaluated otherwise.
#define VANTREL_TRACE(...)                                            \
  do {                                                                \
    if (::vantrel::traceEnabled()) ::vantrel::traceLine(__VA_ARGS__); \
  } while (0)
