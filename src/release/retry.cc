#include "release/retry.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"

namespace vantrel {

// Ctrl-C during a wait ends it at once: the run then stops as interrupted.
std::function<void(int64_t ms)> releaseRetrySleep = [](int64_t ms) { platformSleepUnlessInterrupted(ms); };

namespace {

// A value in [-1, 1] from the secure random source; 0 when it cannot be read.
double randomJitter() {
  uint32_t bits = 0;
  if (!platformRandomBytes(&bits, sizeof bits)) return 0;
  return static_cast<double>(bits) / std::numeric_limits<uint32_t>::max() * 2 - 1;
}

}  // namespace

// The launcher never changes its locale, so strptime reads the English day
// and month names of the "C" locale.
std::optional<int64_t> parseHTTPDateSeconds(std::string_view text) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  for (const char* form : kForms) {
    struct tm fields {};
    const char* end = ::strptime(terminated.c_str(), form, &fields);
    if (end == nullptr || *end != '\0') continue;
    return static_cast<int64_t>(::timegm(&fields));
  }
  return std::nullopt;
}

std::optional<int64_t> parseRetryAfter(std::string_view value, int64_t nowMs) {
  const std::string_view text = trimBlanks(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any count of seconds this large is far beyond every bound; stopping
    // here keeps the product within range.
    constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 10000;
    int64_t seconds = 0;
    for (char c : text) seconds = std::min(kCap, seconds * 10 + (c - '0'));
    return seconds * 1000;
  }
  const auto date = parseHTTPDateSeconds(text);
  if (!date) return std::nullopt;
  return std::max<int64_t>(0, *date * 1000 - nowMs);
}

std::string transientReason(const FetchReport& report) {
  switch (report.transport) {
    case TransportBreak::none: break;
    case TransportBreak::unresolved: return "name not resolved";
    case TransportBreak::connect: return "connect";
    case TransportBreak::reset: return "reset";
    case TransportBreak::streamReset: return "stream reset";
    case TransportBreak::tunnelClosed: return "tunnel closed";
    case TransportBreak::stall: return "stall";
    case TransportBreak::proxyRefused:
      return isTransientHTTPStatus(report.proxyStatus) ? "proxy status " + std::to_string(report.proxyStatus) : "";
  }
  return isTransientHTTPStatus(report.status) ? "status " + std::to_string(report.status) : "";
}

std::optional<int64_t> retryWait(const FetchReport& report, int attempt, int64_t nowMs, double jitter) {
  if (attempt >= maxFetchAttempts) return std::nullopt;
  if (transientReason(report).empty()) return std::nullopt;
  if ((report.status == 429 || report.status == 503) && !report.retryAfter.empty()) {
    // A value that cannot be read asks for nothing; the usual wait applies.
    if (const auto asked = parseRetryAfter(report.retryAfter, nowMs)) {
      if (*asked > maxRetryAfterMs) return std::nullopt;
      return *asked;
    }
  }
  const int64_t usual = attempt == 1 ? retryWaitBeforeSecondAttemptMs : retryWaitBeforeThirdAttemptMs;
  const double spread = static_cast<double>(usual * retryJitterPercent) / 100 * std::clamp(jitter, -1.0, 1.0);
  // Rounded half away from zero by hand: the launcher links no maths
  // library for one rounding.
  return usual + static_cast<int64_t>(spread < 0 ? spread - 0.5 : spread + 0.5);
}

Status withRetries(const std::function<Status(FetchReport& report)>& attempt,
                   const std::function<void(const std::string& line)>& writeLine) {
  int counted = 0;
  for (int number = 1;; ++number) {
    FetchReport report;
    Status result = attempt(report);
    if (result) return result;
    // An interrupted attempt is no transient failure: the user asked to stop.
    if (interruptSignal() != 0 || isInterruption(result.error())) return result;
    if (!report.progressed) ++counted;
    const std::string reason = transientReason(report);
    VANTREL_TRACE("attempt " + std::to_string(number) + (report.progressed ? " brought more of the file" : " failed") +
                  " (" + (reason.empty() ? "not transient" : "transient: " + reason) + "): " + std::to_string(counted) +
                  " of " + std::to_string(maxFetchAttempts) + " attempts counted, " + std::to_string(number) + " of " +
                  std::to_string(maxFetchAttemptsInAll) + " made");
    if (number >= maxFetchAttemptsInAll) return result;
    const auto wait = retryWait(report, std::max(counted, 1), platformWallClockMs(), randomJitter());
    if (!wait) return result;
    writeLine("vantrel: retrying in " + std::to_string((*wait + 500) / 1000) + "s: " + result.error().message() + "\n");
    releaseRetrySleep(*wait);
    if (interruptSignal() != 0) return fail(interruptedError());
  }
}

}  // namespace vantrel
