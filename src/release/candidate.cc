#include "release/candidate.h"

#include <cerrno>
#include <optional>

#include "cache/inventory.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/process_unix.h"
#include "core/text.h"
#include "core/trace.h"

namespace vantrel {
namespace {

// A start or a wait that failed for a cause of this machine, which running
// the check again elsewhere or later would not meet: the process limit, the
// descriptor limit, memory, a seccomp or security policy, an ignored
// SIGCHLD. None says anything about the binary. EACCES does only when the
// binary's own file system forbids running programs; otherwise the binary's
// mode or path is at fault, as ENOEXEC, ENOENT or ELIBBAD say it is.
std::optional<Error> localCause(const Error& error, const std::string& path) {
  for (int err : {EAGAIN, ENOMEM, EMFILE, ENFILE, EPERM, ENOSYS, ECHILD}) {
    if (error.is(err)) return error;
  }
  if (error.is(EACCES) && platformOnNoexecFileSystem(path)) {
    return Error::withCause(
        error.message() + ": " + escapeNonPrintable(dirName(path)) + " is on a file system mounted noexec", error);
  }
  return std::nullopt;
}

}  // namespace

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
  if (!ran) {
    if (auto local = localCause(ran.error(), path)) {
      VANTREL_TRACE("candidate check of " + path + " not made, no verdict on the binary: " + local->message());
      return fail(checkNotMadeError(std::move(*local).wrap(candidateCheckNotMadePhrase)));
    }
    return fail(std::move(ran.error()).wrap("downloaded binary failed to run"));
  }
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
