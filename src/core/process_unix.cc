#include "core/process_unix.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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

// Waits for the child's end, its deadline (`timeoutNs` > 0) and the
// launcher's interrupts at once. A pidfd lets poll() wait for the end beside
// the interrupt wake-up, without a SIGCHLD handler and without busy waiting.
Result<ChildExit> waitForChild(pid_t pid, const ChildCommand& command, int64_t timeoutNs) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int wake = platformInterruptWakeDescriptor();
  const int64_t deadline = timeoutNs > 0 ? platformMonotonicNs() + timeoutNs : 0;
  InterruptForwarding forwarding;
  std::optional<ChildExit> stopped;
  int waitStatus = 0;
  for (;;) {
    if (command.interrupt == ChildInterrupt::kill && interruptSignal() != 0) {
      stopped = killAndReap(pid);
      stopped->interrupted = true;
      break;
    }
    if (command.interrupt == ChildInterrupt::forward) platformForwardInterrupts(pid, forwarding);
    int waitMs = -1;
    if (deadline > 0) {
      const int64_t left = deadline - platformMonotonicNs();
      if (left <= 0) {
        stopped = killAndReap(pid);
        stopped->timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    if (pidfd < 0) {
      // No pidfd (old kernel): look at the child's state every millisecond.
      const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
      if (done == pid) {
        stopped = exitFromWaitStatus(waitStatus);
        break;
      }
      if (done < 0 && errno != EINTR) return failErrno("wait " + command.program, errno);
      platformSleepNs(1000000);
      continue;
    }
    pollfd entries[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(entries, wake >= 0 ? 2 : 1, waitMs);
    if (ready > 0 && (entries[1].revents & POLLIN) != 0) platformDrainInterruptWake();
    if (ready > 0 && entries[0].revents != 0) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  if (stopped) return *stopped;
  if (const int err = waitFor(pid, waitStatus); err != 0) return failErrno("wait " + command.program, err);
  ChildExit ended = exitFromWaitStatus(waitStatus);
  // A signal sent to the whole process group ends such a child as well, and
  // may do so before this loop has looked: the signal was made pending here
  // before the child could die of it, so its handler has run by now.
  if (command.interrupt == ChildInterrupt::kill && interruptSignal() != 0) ended.interrupted = true;
  return ended;
}

}  // namespace

Result<ChildExit> platformRunChild(const ChildCommand& command, int64_t timeoutNs) {
  // A child started after the launcher was asked to stop would get none of
  // the signal; it is not started at all.
  if (interruptSignal() != 0) return fail(interruptedError());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const ChildStream streams[3] = {command.input, command.output, command.error};
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] == ChildStream::nullDevice) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // glibc's posix_spawn leaves the C library's own signals (the first two
  // real-time ones) ignored in the child, and an ignored signal survives
  // execve. Every signal not ignored here is reset to its default instead,
  // so the child starts with the dispositions the launcher was given. The
  // set is filled byte-wise: sigfillset() and sigaddset() leave those two out.
  sigset_t defaults;
  std::memset(&defaults, 0xff, sizeof defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN) {
      sigdelset(&defaults, signal);
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  auto argv = pointerVector(command.argv);
  std::vector<char*> envp;
  if (command.environment != nullptr) envp = pointerVector(*command.environment);
  pid_t pid = -1;
  const int spawnErr = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(),
                                     command.environment != nullptr ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnErr != 0) return failErrno("start " + command.program, spawnErr);
  return waitForChild(pid, command, timeoutNs);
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
