#include "core/process_unix.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"

extern char** environ;

namespace vantrel {
namespace {

std::vector<char*> pointerVector(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

ChildExit exitFromWaitStatus(int waitStatus) {
  ChildExit result;
  if (WIFEXITED(waitStatus)) {
    result.exited = true;
    result.status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    result.signal = WTERMSIG(waitStatus);
    result.coreDumped = WCOREDUMP(waitStatus);
  }
  return result;
}

int waitFor(pid_t pid, int& waitStatus) {
  for (;;) {
    if (::waitpid(pid, &waitStatus, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

ChildExit killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int waitStatus = 0;
  waitFor(pid, waitStatus);
  return exitFromWaitStatus(waitStatus);
}

// How either form of the wait lets interrupts end it: a child that is
// killed at an interrupt is killed for one received before the wait as well;
// one that is passed the signals wakes the wait for each new one.
InterruptWake interruptWakeFor(const ChildCommand& command) {
  return command.interrupt == ChildInterrupt::kill ? InterruptWake::received : InterruptWake::arrival;
}

// A wait that ended other than by the child's end: the deadline (> 0) or
// an interrupt kills the child; nullopt when the wait goes on.
std::optional<ChildExit> stopAfter(WaitEnd end, pid_t pid, const ChildCommand& command, int64_t deadline) {
  if (end == WaitEnd::deadline && deadline > 0 && platformMonotonicNs() >= deadline) {
    ChildExit stopped = killAndReap(pid);
    stopped.timedOut = true;
    return stopped;
  }
  if (end == WaitEnd::interrupt && command.interrupt == ChildInterrupt::kill && interruptSignal() != 0) {
    ChildExit stopped = killAndReap(pid);
    stopped.interrupted = true;
    return stopped;
  }
  return std::nullopt;
}

// The end of a child that was not killed here. A signal sent to the whole
// process group ends such a child as well, and may do so before the wait has
// looked: the signal was made pending here before the child could die of
// it, so its handler has run by now.
ChildExit endedByItself(int waitStatus, const ChildCommand& command) {
  ChildExit ended = exitFromWaitStatus(waitStatus);
  if (command.interrupt == ChildInterrupt::kill && interruptSignal() != 0) ended.interrupted = true;
  return ended;
}

// A pidfd becomes readable when the child ends, so the wait needs neither a
// SIGCHLD handler nor busy waiting.
Result<ChildExit> waitOnPidfd(int pidfd, pid_t pid, const ChildCommand& command, int64_t deadline) {
  InterruptForwarding forwarding;
  for (;;) {
    if (command.interrupt == ChildInterrupt::forward) platformForwardInterrupts(pid, forwarding);
    const WaitEnd end = platformWaitUnlessInterrupted(pidfd, deadline, interruptWakeFor(command));
    if (end == WaitEnd::ready) break;
    if (auto stopped = stopAfter(end, pid, command, deadline)) return *stopped;
  }
  int waitStatus = 0;
  if (const int err = waitFor(pid, waitStatus); err != 0) return failErrno("wait " + command.program, err);
  return endedByItself(waitStatus, command);
}

// Without a pidfd (old kernel) the child's state is looked at every
// millisecond.
Result<ChildExit> pollForChild(pid_t pid, const ChildCommand& command, int64_t deadline) {
  constexpr int64_t kLookEveryNs = 1000000;
  InterruptForwarding forwarding;
  for (;;) {
    if (command.interrupt == ChildInterrupt::forward) platformForwardInterrupts(pid, forwarding);
    int waitStatus = 0;
    const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) return endedByItself(waitStatus, command);
    if (done < 0 && errno != EINTR) return failErrno("wait " + command.program, errno);
    const int64_t nextLook = platformMonotonicNs() + kLookEveryNs;
    const int64_t until = deadline > 0 ? std::min(deadline, nextLook) : nextLook;
    const WaitEnd end = platformWaitUnlessInterrupted(-1, until, interruptWakeFor(command));
    if (auto stopped = stopAfter(end, pid, command, deadline)) return *stopped;
  }
}

// Waits for the child's end, its deadline (`timeoutNs` > 0) and the
// launcher's interrupts at once.
Result<ChildExit> waitForChild(pid_t pid, const ChildCommand& command, int64_t timeoutNs) {
  const int64_t deadline = timeoutNs > 0 ? platformMonotonicNs() + timeoutNs : 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return pollForChild(pid, command, deadline);
  auto ended = waitOnPidfd(pidfd, pid, command, deadline);
  ::close(pidfd);
  return ended;
}

// ---------------------------------------------------------------------------
// The child between clone and exec.
//
// The child runs on its own small stack but in the launcher's memory, and the
// launcher is suspended until the child has called exec or exited. Only
// async-signal-safe system calls are made here: no allocation, no locks, no
// C++ objects. Where clone falls back to a plain fork (qemu-user does this)
// the same code runs in a copy of the memory instead, which is why the exec
// error travels through a pipe and not through shared memory.

struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  ChildStream streams[3];
  int errorFd;           // write end of the close-on-exec error pipe
  const sigset_t* mask;  // the launcher's signal mask before the start
};

// The launcher's interrupt handlers must never run in the child, which
// shares the launcher's memory until exec: they go back to the dispositions
// found at start while all signals are still blocked (a signal ignored at
// start has no handler and stays ignored). The command then starts with the
// signal mask the launcher was given: a signal the user blocked stays
// blocked.
void resetSignalsInChild(const sigset_t* mask) {
  platformResetInterruptHandlersInChild();
  ::sigprocmask(SIG_SETMASK, mask, nullptr);
}

[[noreturn]] void reportStartFailure(int errorFd, int err) {
  while (::write(errorFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

int childMain(void* argument) {
  const ChildStart& start = *static_cast<const ChildStart*>(argument);
  resetSignalsInChild(start.mask);
  int errorFd = start.errorFd;
  // The standard streams may be replaced below; the error pipe must not be
  // one of them (it is, when the launcher itself runs with one closed).
  if (errorFd < 3) {
    errorFd = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
    if (errorFd < 0) ::_exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (start.streams[fd] != ChildStream::nullDevice) continue;
    // Closed first, so that the open takes this very number (the ones below
    // are open) and needs no free descriptor under a tight RLIMIT_NOFILE.
    ::close(fd);
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) reportStartFailure(errorFd, errno);
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) reportStartFailure(errorFd, errno);
      ::close(opened);
    }
  }
  ::execve(start.program, start.argv, start.envp);
  reportStartFailure(errorFd, errno);
}

// ---------------------------------------------------------------------------

// Starts the command and returns its process id once it runs the program, or
// the error that kept it from starting: the child writes exec's errno into a
// close-on-exec pipe, so an empty read means the exec succeeded.
Result<pid_t> startChild(const ChildCommand& command) {
  auto startError = [&](int err) { return failErrno("start " + command.program, err); };
  auto argv = pointerVector(command.argv);
  std::vector<char*> envp;
  if (command.environment != nullptr) envp = pointerVector(*command.environment);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return startError(errno);
  sigset_t all, saved;
  const ChildStart start{command.program.c_str(),
                         argv.data(),
                         command.environment != nullptr ? envp.data() : environ,
                         {command.input, command.output, command.error},
                         errorPipe[1],
                         &saved};

  // CLONE_VM | CLONE_VFORK copies no page tables: the cheapest start there
  // is. The child's stack lives in this frame, which stays put while the
  // launcher is suspended.
  alignas(16) unsigned char stack[64 * 1024];
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid =
      ::clone(childMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildStart*>(&start));
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    // The process limit is the usual cause of EAGAIN here, and the one a
    // user can change.
    rlimit processes;
    if (cloneErr == EAGAIN && ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
      return fail(Error(Error::fromErrno("start " + command.program, cloneErr).message() + " (RLIMIT_NPROC is " +
                            std::to_string(processes.rlim_cur) + ")",
                        cloneErr));
    }
    return startError(cloneErr);
  }

  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(errorPipe[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got != static_cast<ssize_t>(sizeof execErr)) return pid;
  int waitStatus = 0;
  waitFor(pid, waitStatus);
  return startError(execErr);
}

}  // namespace

Result<ChildExit> platformRunChild(const ChildCommand& command, int64_t timeoutNs) {
  // A child started after the launcher was asked to stop would get none of
  // the signal; it is not started at all.
  if (interruptSignal() != 0) return fail(interruptedError());
  auto started = startChild(command);
  if (!started) return fail(std::move(started.error()));
  return waitForChild(*started, command, timeoutNs);
}

std::string describeChildExit(const ChildExit& exit) {
  if (exit.exited) return "exit status " + std::to_string(exit.status);
  std::string text = "signal: ";
  const char* description = ::strsignal(exit.signal);
  std::string name = description != nullptr ? description : "signal " + std::to_string(exit.signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  text += name;
  if (exit.coreDumped) text += " (core dumped)";
  return text;
}

Error platformExec(const std::string& program, const std::vector<std::string>& argv) {
  auto pointers = pointerVector(argv);
  ::execve(program.c_str(), pointers.data(), environ);
  return Error::fromErrno("exec " + program, errno);
}

}  // namespace vantrel
