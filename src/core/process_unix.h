// Child processes and the exec hand-over, in the operating-system layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel {

enum class ChildStream { inherit, nullDevice };

/// What the wait does when the launcher is asked to stop (SIGINT, SIGTERM,
/// SIGHUP; see interrupt_unix.h).
enum class ChildInterrupt {
  /// The child is killed and reaped at once; the result says interrupted.
  kill,
  /// The signal is passed on unless the child got it from the terminal as
  /// well, and the wait goes on until the child ends.
  forward,
};

struct ChildCommand {
  /// Path of the program; no search of PATH is made.
  std::string program;
  /// The whole argument vector, argument 0 included.
  std::vector<std::string> argv;
  /// Environment entries ("NAME=value"); when null the child inherits ours.
  const std::vector<std::string>* environment = nullptr;
  ChildStream input = ChildStream::inherit;
  ChildStream output = ChildStream::inherit;
  ChildStream error = ChildStream::inherit;
  ChildInterrupt interrupt = ChildInterrupt::kill;
};

struct ChildExit {
  bool exited = false;  // ended through exit(); `status` holds its code
  int status = 0;
  int signal = 0;  // the signal that ended it, when !exited
  bool coreDumped = false;
  bool timedOut = false;     // the deadline passed and the child was killed
  bool interrupted = false;  // an interrupt arrived and the child was killed
};

/// Starts the child and waits for it. With `timeoutNs` > 0 the child is
/// killed with SIGKILL once that much time has passed, and the result says
/// timedOut. A failure to start is an error ("start /p: ..."); so is an
/// interrupt that has arrived before the start (interruptedError()), and then
/// no child is started.
Result<ChildExit> platformRunChild(const ChildCommand& command, int64_t timeoutNs = 0);

/// True when the child ended with exit status 0.
inline bool childSucceeded(const ChildExit& exit) {
  return exit.exited && exit.status == 0 && !exit.timedOut && !exit.interrupted;
}

/// The report of a child's end: "exit status N", or "signal: killed" with
/// " (core dumped)" appended when the child left a core dump.
std::string describeChildExit(const ChildExit& exit);

/// Replaces this process image with `program` (argument vector `argv`,
/// argument 0 included) and the current environment. Returns only on failure,
/// with the system's error ("exec /p: Permission denied").
Error platformExec(const std::string& program, const std::vector<std::string>& argv);

}  // namespace vantrel
