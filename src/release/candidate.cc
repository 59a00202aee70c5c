#include "release/candidate.h"

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"
#include "core/process_unix.h"
#include "core/text.h"
#include "core/trace.h"

namespace vantrel {

Status verifyCandidateWithTimeout(const std::string& path, int64_t timeoutMs) {
  ChildCommand command;
  command.program = path;
  command.argv = {path, "--version"};
  command.input = ChildStream::nullDevice;
  command.output = ChildStream::nullDevice;
  command.error = ChildStream::nullDevice;
  const int64_t started = platformMonotonicNs();
  auto ran = platformRunChild(command, timeoutMs * 1000000);
  if (traceEnabled()) {
    const std::string ended = !ran               ? "could not start"
                              : ran->timedOut    ? "timed out"
                              : ran->interrupted ? "interrupted"
                                                 : describeChildExit(*ran);
    VANTREL_TRACE("candidate check " + path + " --version: " + ended + " in " +
                  traceDuration(started, platformMonotonicNs()));
  }
  if (!ran) return fail(std::move(ran.error()).wrap("downloaded binary failed to run"));
  if (ran->interrupted) return fail(interruptedError().wrap("downloaded binary failed to run"));
  if (ran->timedOut) {
    return fail(Error("candidate check deadline of " + describeDuration(timeoutMs) + " exceeded", ETIMEDOUT)
                    .wrap("downloaded binary verification timed out"));
  }
  if (!childSucceeded(*ran)) return fail(Error(describeChildExit(*ran)).wrap("downloaded binary failed to run"));
  return {};
}

Status verifyCandidate(const std::string& path) { return verifyCandidateWithTimeout(path, candidateTimeoutMs); }

}  // namespace vantrel
