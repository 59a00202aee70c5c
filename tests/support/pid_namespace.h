// Processes in PID namespaces of their own, standing in for containers that
// share one kernel (and one package cache) with the test but not its PIDs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace vantrel::testing {

/// A forked process that is PID 1 of a new PID namespace and runs `body`
/// there. Killing it ends the namespace with everything in it, as stopping
/// a container does. Killed and waited for on destruction.
class PidNamespace {
 public:
  /// Starts `body` in a new PID namespace (as root: unshare(CLONE_NEWPID)).
  /// When that is not allowed here, started() is false and skipReason()
  /// says why.
  explicit PidNamespace(const std::function<int()>& body);
  ~PidNamespace();
  PidNamespace(const PidNamespace&) = delete;
  PidNamespace& operator=(const PidNamespace&) = delete;

  bool started() const { return init_ > 0; }
  const std::string& skipReason() const { return skipReason_; }
  /// The PID of the namespace's PID 1 as this process sees it.
  pid_t init() const { return init_; }
  /// SIGKILLs PID 1, which ends the namespace, and waits for it.
  void kill();
  /// Waits for PID 1 to end: its exit code, or 128 + the signal that ended
  /// it.
  int wait();

 private:
  pid_t keeper_ = -1;  // the forked process that made the namespace and waits for its PID 1
  pid_t init_ = -1;
  std::optional<int> end_;
  std::string skipReason_;
};

/// Makes the next process that `fork()` creates in the calling process's
/// PID namespace get `pid`, by writing ns_last_pid (root, and the namespace's
/// own PID 1 or a process in it). False, with `reason`, where not allowed.
bool setNextPid(pid_t pid, std::string& reason);

/// A PID that names no process in this test's PID namespace, near the top
/// of the range, far above the numbers a fresh namespace hands out.
pid_t unusedPid();

}  // namespace vantrel::testing
