#include "core/interrupt_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "core/platform_unix.h"
#include "core/trace.h"

namespace vantrel {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The handler may run on any thread (libcurl's resolver has its own), so the
// record is kept in lock-free atomics, which a handler may touch.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> firstSignal{0};
std::atomic<int> received[3];
std::atomic<int> fromTerminal[3];

int wakeRead = -1;
int wakeWrite = -1;
bool handled[3] = {false, false, false};
struct sigaction original[3];
int deferrals = 0;

// The working dispositions (see platformSetUpWorkingState) and what was
// found in their place.
struct WorkingDisposition {
  int signal;
  const char* name;
  void (*handler)(int);
};
const WorkingDisposition kWorking[3] = {
    {SIGPIPE, "SIGPIPE", SIG_IGN}, {SIGXFSZ, "SIGXFSZ", SIG_IGN}, {SIGCHLD, "SIGCHLD", SIG_DFL}};
bool workingSet[3] = {false, false, false};
struct sigaction given[3];
bool umaskSet = false;
mode_t givenUmask = 0;

std::string octal(mode_t mode) {
  char text[16];
  ::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void restoreWorkingState() {
  for (int i = 0; i < 3; ++i) {
    if (workingSet[i]) ::sigaction(kWorking[i].signal, &given[i], nullptr);
  }
  if (umaskSet) ::umask(givenUmask);
}

int indexOf(int signal) {
  for (int i = 0; i < 3; ++i) {
    if (kSignals[i] == signal) return i;
  }
  return -1;
}

void onInterrupt(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const int i = indexOf(signal);
  if (i >= 0) {
    int none = 0;
    firstSignal.compare_exchange_strong(none, signal);
    received[i].fetch_add(1);
    // The terminal driver signals the foreground process group from the
    // kernel; a process that calls kill() leaves its own mark instead.
    if (info != nullptr && info->si_code == SI_KERNEL) fromTerminal[i].fetch_add(1);
  }
  // The pipe is non-blocking: when it is full, a wake-up is pending anyway.
  if (wakeWrite >= 0) (void)!::write(wakeWrite, "", 1);
  errno = savedErrno;
}

// True when a wake-up was pending.
bool drainWake() {
  if (wakeRead < 0) return false;
  bool drained = false;
  char buffer[64];
  while (::read(wakeRead, buffer, sizeof buffer) > 0) drained = true;
  return drained;
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void platformInstallInterruptHandlers() {
  if (wakeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  struct sigaction action {};
  action.sa_sigaction = onInterrupt;
  // SA_RESTART keeps every blocking call that can be restarted as it is;
  // the waits that matter (poll, the lock's sleep) look at the record.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  // One handler at a time: the counts are never updated by two at once.
  action.sa_mask = interruptSet();
  for (int i = 0; i < 3; ++i) {
    if (handled[i]) continue;
    if (::sigaction(kSignals[i], nullptr, &original[i]) != 0) continue;
    // Whoever started the launcher chose to ignore it (nohup, a background
    // job of a non-interactive shell): it stays ignored, for the launcher and
    // for everything it starts.
    if ((original[i].sa_flags & SA_SIGINFO) == 0 && original[i].sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &action, nullptr) == 0) handled[i] = true;
  }
}

void platformSetUpWorkingState() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction found {};
    if (::sigaction(kWorking[i].signal, nullptr, &found) != 0) continue;
    if (!workingSet[i]) {
      given[i] = found;
      const bool ignored = (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_IGN;
      // Ignoring SIGPIPE and SIGXFSZ is what every run does; only an ignored
      // SIGCHLD taken back is news.
      if (ignored && kWorking[i].handler == SIG_DFL) {
        VANTREL_TRACE(std::string(kWorking[i].name) + " was ignored at start: default while the launcher works");
      }
    }
    struct sigaction working {};
    working.sa_handler = kWorking[i].handler;
    if (::sigaction(kWorking[i].signal, &working, nullptr) == 0) workingSet[i] = true;
  }
  const mode_t found = ::umask(0);
  if (!umaskSet) {
    givenUmask = found;
    if ((found & 0700) != 0) {
      VANTREL_TRACE("umask " + octal(found) + " at start: " + octal(found & 077) + " while the launcher works");
    }
  }
  umaskSet = true;
  // Only the owner's bits are taken out: a umask of 0777 would create the
  // version directory, the lock file and the scratch directory with no
  // access for their owner, which no later run could use either.
  ::umask(givenUmask & 077);
}

int interruptSignal() { return deferrals > 0 ? 0 : firstSignal.load(); }

Error interruptedError() { return Error("interrupted", interruptionMark); }

Error interruptedOr(Error error) { return interruptSignal() != 0 ? interruptedError() : std::move(error); }

bool isInterruption(const Error& error) { return error.is(interruptionMark); }

WaitEnd platformWaitUnlessInterrupted(const std::function<bool(int wakeFd, int timeoutMs)>& poll, int64_t deadlineNs,
                                      InterruptWake wake) {
  for (;;) {
    if (wake == InterruptWake::received && interruptSignal() != 0) return WaitEnd::interrupt;
    int timeoutMs = -1;
    if (deadlineNs > 0) {
      const int64_t left = deadlineNs - platformMonotonicNs();
      if (left <= 0) return WaitEnd::deadline;
      // Rounded up, so that the wait never ends a little early and spins.
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    const bool ready = poll(wakeRead, timeoutMs);
    // Drained after every wait, whatever ended it: the handler records the
    // signal before it writes, so a wake-up drained here is never lost to
    // interruptSignal(). Under an InterruptDeferral the wake-up is drained
    // and the wait goes on.
    const bool signalled = drainWake();
    if (ready) return WaitEnd::ready;
    if (signalled && wake == InterruptWake::arrival) return WaitEnd::interrupt;
  }
}

WaitEnd platformWaitUnlessInterrupted(int fd, int64_t deadlineNs, InterruptWake wake) {
  return platformWaitUnlessInterrupted(
      [fd](int wakeFd, int timeoutMs) {
        // poll() passes over negative descriptors, so a missing one costs
        // nothing; a failed poll counts as ready for the caller to look.
        pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(entries, 2, timeoutMs);
        if (ready < 0) return errno != EINTR && fd >= 0;
        return entries[0].revents != 0;
      },
      deadlineNs, wake);
}

void platformSleepUnlessInterrupted(int64_t ms) {
  (void)platformWaitUnlessInterrupted(-1, platformMonotonicNs() + std::max<int64_t>(ms, 0) * 1000000);
}

void platformForwardInterrupts(pid_t child, InterruptForwarding& forwarding) {
  const bool sameGroup = ::getpgid(child) == ::getpgrp();
  for (int i = 0; i < 3; ++i) {
    const int due = received[i].load() - (sameGroup ? fromTerminal[i].load() : 0);
    while (forwarding.passed[i] < due) {
      ::kill(child, kSignals[i]);
      ++forwarding.passed[i];
    }
  }
}

void platformRaiseInterrupt() {
  const int signal = firstSignal.load();
  if (signal != 0) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
  }
  // Only reached when the signal did not end the process after all.
  ::_exit(128 + signal);
}

void platformRestoreSignalsForExec() {
  // Blocked while the dispositions change: a signal in between stays pending
  // and, once the mask is back, acts with the disposition found at start.
  const sigset_t set = interruptSet();
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, &set, &mask);
  if (firstSignal.load() != 0) platformRaiseInterrupt();
  platformResetInterruptHandlersInChild();
  for (bool& signalHandled : handled) signalHandled = false;
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

void platformResetInterruptHandlersInChild() {
  for (int i = 0; i < 3; ++i) {
    if (handled[i]) ::sigaction(kSignals[i], &original[i], nullptr);
  }
  restoreWorkingState();
}

InterruptDeferral::InterruptDeferral() { ++deferrals; }
InterruptDeferral::~InterruptDeferral() { --deferrals; }

}  // namespace vantrel
