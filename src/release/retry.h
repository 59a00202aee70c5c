// Bounded retries of the release's two fetches. A single transient failure
// of the release host or the network (a 503, a connection closed mid-body)
// should not fail a cold start; anything that the next attempt would meet
// again (another status, a TLS or certificate error, a refused redirect, a
// limit, a checksum) fails at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "release/https_client.h"

namespace vantrel {

inline constexpr int maxFetchAttempts = 3;
/// Attempts that brought more of the file (FetchReport::progressed) do not
/// count towards maxFetchAttempts; this bounds the attempts of one fetch in
/// all.
inline constexpr int maxFetchAttemptsInAll = 10;
/// The waits before the second and the third attempt, each stretched or
/// shortened by up to retryJitterPercent so that launchers that failed
/// together do not come back together.
inline constexpr int64_t retryWaitBeforeSecondAttemptMs = 1000;
inline constexpr int64_t retryWaitBeforeThirdAttemptMs = 3000;
inline constexpr int64_t retryJitterPercent = 10;
/// The longest Retry-After that is waited for; a longer one ends the fetch.
inline constexpr int64_t maxRetryAfterMs = 30000;

/// The Unix time of an HTTP date in any of its three forms ("Sun, 06 Nov
/// 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
/// 08:49:37 1994"); empty for anything else.
std::optional<int64_t> parseHTTPDateSeconds(std::string_view text);

/// The wait a Retry-After value asks for, in milliseconds from `nowMs` (Unix
/// milliseconds): delay-seconds ("120"), or an HTTP date in any of its three
/// forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
/// "Sun Nov  6 08:49:37 1994"); a date in the past asks for no wait. Empty
/// when `value` is neither.
std::optional<int64_t> parseRetryAfter(std::string_view value, int64_t nowMs);

/// The one decision whether a failed fetch may succeed when sent again: why
/// it may ("connect", "reset", "stall", "status 503", "tunnel closed", ...),
/// or "" when the next attempt would meet the same failure. Transient are a
/// name that could not be resolved, no connection or none within the
/// connect limit, a connection closed or reset before the body was complete,
/// an HTTP/2 stream reset, a TLS handshake that met a closed connection, no
/// response headers in time, and the statuses of isTransientHTTPStatus, from
/// the server or from a proxy refusing the tunnel. Everything else is not:
/// TLS and certificate errors, refused redirects, the whole-request limit,
/// every error of the reader, every other status.
std::string transientReason(const FetchReport& report);

/// The wait before the attempt after `attempt` (1-based) failed as `report`
/// says, or empty when there is to be no further attempt: the failure was
/// not transient (transientReason), it was the last attempt, or a 429 or 503 asked through
/// Retry-After for longer than maxRetryAfterMs. `jitter` in [-1, 1] scales
/// the share of retryJitterPercent added to the usual wait; a Retry-After
/// within the bound replaces that wait as it stands.
std::optional<int64_t> retryWait(const FetchReport& report, int attempt, int64_t nowMs, double jitter);

/// Runs `attempt` until it succeeds or fails for good, each time with a
/// fresh report: up to maxFetchAttempts attempts that count, an attempt
/// that failed but progressed not counting, and maxFetchAttemptsInAll in
/// all. The wait after a failure is the one retryWait gives for the number
/// of attempts counted so far (at least 1). Before each wait it hands
/// `writeLine` the whole line "vantrel: retrying in <N>s: <error>\n", N the
/// wait in whole seconds and <error> the text of the failure exactly as the
/// final error line would show it; the trace's line for the attempt names
/// transientReason. An interruption (isInterruption, not a system call's
/// EINTR) ends the loop at once. The result is that of the last attempt.
[[nodiscard]] Status withRetries(const std::function<Status(FetchReport& report)>& attempt,
                                 const std::function<void(const std::string& line)>& writeLine);

/// TEST-ONLY. How a retry waits; production code never changes it. Tests
/// replace it (through testing::ScopedHook during single-threaded set-up) to
/// see the waits without spending them.
extern std::function<void(int64_t ms)> releaseRetrySleep;

}  // namespace vantrel
