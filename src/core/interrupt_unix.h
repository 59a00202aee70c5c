// Interrupts: SIGINT, SIGTERM and SIGHUP, in the operating-system layer.
//
// A signal that asks the launcher to stop does not end it on the spot. The
// handler only records it and wakes whoever waits; the long operations (a
// transfer, an extraction, the candidate check, a lock wait, a mutation
// child) notice it, stop, and unwind through their ordinary clean-up with
// interruptedError(). The entry point then ends the process by the same
// signal with its default action, so that the parent sees what happened.
//
// Dispositions and the signal mask are not changed for anyone else: a signal
// ignored at start gets no handler, the mask is left alone, and a program the
// launcher starts or becomes begins with what the launcher was given.
//
// A few other parts of the process state that the launcher inherits are set
// for its own work (platformSetUpWorkingState) and given back, in the same
// two places as the dispositions, to whatever it starts or becomes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace vantrel {

/// Installs the handlers for SIGINT, SIGTERM and SIGHUP and the wake-up pipe.
/// A signal ignored at start stays ignored. Call once, at start, after the
/// standard descriptors are in place (the pipe must not take one of them).
void platformInstallInterruptHandlers();

/// Sets what the launcher's own work needs, whatever it was given: SIGPIPE
/// and SIGXFSZ ignored (a write to a closed pipe or past the file-size limit
/// then fails with EPIPE or EFBIG, reported like any other write error),
/// SIGCHLD at its default action (an ignored SIGCHLD would have the kernel
/// reap the launcher's children before it can wait for them), and a umask
/// that keeps the owner's bits (the directories and files the launcher
/// creates for itself stay usable by it; group and other bits are filtered
/// as the user asked). What was found is recorded the first time and given
/// back by platformRestoreSignalsForExec and
/// platformResetInterruptHandlersInChild. Call at start, and again after an
/// exec that failed.
void platformSetUpWorkingState();

/// The first of the three signals this process received, or 0. Always 0
/// while an InterruptDeferral lives: a deferred interrupt is seen afterwards.
int interruptSignal();

/// The mark an interruption carries in place of an errno: a value no system
/// call returns, so that a kernel's EINTR (a close(2) cut short by a
/// signal) is never taken for the user's interrupt.
inline constexpr int interruptionMark = -4;

/// What a step returns when it stops because of an interrupt:
/// "interrupted", carrying interruptionMark.
Error interruptedError();

/// `error` unless an interrupt is being acted on; then interruptedError().
/// For a step whose failure an interrupt may have caused (a killed candidate
/// makes a set look unusable): the failure then says nothing about the set.
Error interruptedOr(Error error);

/// True when `error` or a cause in its chain is an interruption: carries
/// interruptionMark. A system call's EINTR is none.
bool isInterruption(const Error& error);

/// What ended a wait.
enum class WaitEnd { ready, deadline, interrupt };

/// Which interrupts end a wait.
enum class InterruptWake {
  /// Any interrupt being acted on (interruptSignal() != 0), one that came
  /// before the wait included.
  received,
  /// Only a signal that arrived since the last wait that reported one: for a
  /// wait that passes each signal on and then goes on waiting.
  arrival,
};

/// The one wait of the launcher: until `fd` (when >= 0) is readable or hung
/// up, until the monotonic clock reaches `deadlineNs` (when > 0), or until an
/// interrupt (see InterruptWake), whichever comes first.
WaitEnd platformWaitUnlessInterrupted(int fd, int64_t deadlineNs, InterruptWake wake = InterruptWake::received);

/// The same wait over descriptors that someone else polls (libcurl's own
/// sockets): `poll(wakeFd, timeoutMs)` waits for them and for `wakeFd` (-1
/// when the handlers are not installed) at most `timeoutMs` (-1: no bound),
/// and returns true when its own descriptors ended it.
WaitEnd platformWaitUnlessInterrupted(const std::function<bool(int wakeFd, int timeoutMs)>& poll, int64_t deadlineNs,
                                      InterruptWake wake = InterruptWake::received);

/// Sleeps for `ms` milliseconds, or less when an interrupt arrives first
/// (then interruptSignal() says which).
void platformSleepUnlessInterrupted(int64_t ms);

/// What has been passed on to one child so far.
struct InterruptForwarding {
  int passed[3] = {0, 0, 0};
};

/// Passes on to `child` every signal received that the child did not get
/// itself. What the terminal generates (Ctrl-C) goes to the whole foreground
/// process group, so while the child is in the launcher's group it reached
/// the child already and is not sent a second time; a signal that a process
/// sent is passed on, as nothing tells whether it went to the launcher alone
/// or to its whole group.
void platformForwardInterrupts(pid_t child, InterruptForwarding& forwarding);

/// Ends the process by the received signal, with its default action.
[[noreturn]] void platformRaiseInterrupt();

/// Just before execve: ends the process by a signal that has arrived, else
/// puts back the dispositions and the umask found at start and the signal
/// mask, so that a signal from here on does to the launcher what it would do
/// to the program it becomes, and that program starts as the user started
/// the launcher.
void platformRestoreSignalsForExec();

/// In a child between clone and exec, which shares the launcher's memory
/// (async-signal-safe): the dispositions found at start for the signals that
/// have a handler or a working disposition here, and the umask found at
/// start.
void platformResetInterruptHandlersInChild();

/// While one lives, interruptSignal() says 0: steps that must not be cut in
/// half (those under the lock that change the package cache) run to their
/// end, and the interrupt is acted on once they are done.
class InterruptDeferral {
 public:
  InterruptDeferral();
  ~InterruptDeferral();
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;
};

}  // namespace vantrel
