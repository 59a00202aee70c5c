/*
 * Runs a function as PID 1 of a new PID namespace, with a keeper process between it and the
 * caller. The keeper creates the namespace, forks the init process, reports its PID or a reason
 * for failure over a pipe, then waits for it and passes on its end code. kill() therefore signals
 * init directly, while wait() reaps the keeper, the caller's only direct child here.
 */
#include "support/pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vantrel::testing {

namespace {

// Exit code 3 stays 3, and death by SIGKILL (9) becomes 137. The keeper exits with that number, so
// wait() reads it back as an ordinary exit code.
int endCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

PidNamespace::PidNamespace(const std::function<int()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  keeper_ = ::fork();
  if (keeper_ < 0) throw std::runtime_error("fork failed");
  if (keeper_ == 0) {
    ::close(report[0]);
    // Only children made after the unshare are in the new namespace; its
    // first becomes PID 1 there.
    if (::unshare(CLONE_NEWPID) != 0) {
      writeAll(report[1], std::string("no PID namespace here: unshare(CLONE_NEWPID): ") + std::strerror(errno));
      ::_exit(0);
    }
    const pid_t init = ::fork();
    if (init < 0) {
      writeAll(report[1], std::string("no PID namespace here: fork: ") + std::strerror(errno));
      ::_exit(0);
    }
    // Init must close its copy of the write end, or the constructor would read until the body had
    // finished.
    if (init == 0) {
      ::close(report[1]);
      ::_exit(body());
    }
    // The keeper itself stays in the caller's namespace, so fork gave it a PID that the caller can
    // signal.
    writeAll(report[1], "pid " + std::to_string(init));
    ::close(report[1]);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(endCode(status));
  }
  ::close(report[1]);
  const std::string said = readToEnd(report[0]);
  ::close(report[0]);
  if (said.starts_with("pid ")) {
    init_ = static_cast<pid_t>(std::stol(said.substr(4)));
    return;
  }
  skipReason_ = said.empty() ? "no PID namespace here: the forked process ended at once" : said;
  // Reaps the keeper and fills end_, which leaves the destructor nothing to do.
  wait();
}

PidNamespace::~PidNamespace() {
  if (!end_) kill();
}

void PidNamespace::kill() {
  // When PID 1 dies the kernel kills the rest of its namespace too. Once end_ is set the number
  // may belong to another process, so it is no longer signalled.
  if (init_ > 0 && !end_) ::kill(init_, SIGKILL);
  wait();
}

int PidNamespace::wait() {
  // A child can be reaped only once, so later calls return the stored code.
  if (end_) return *end_;
  int status = 0;
  while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
  }
  end_ = endCode(status);
  return *end_;
}

bool setNextPid(pid_t pid, std::string& reason) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot choose a PID: open ns_last_pid: ") + std::strerror(errno);
    return false;
  }
  // The kernel continues from the last PID it gave out: writing 499 makes the next fork try 500.
  // Another fork in between would take it.
  const std::string text = std::to_string(pid - 1);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written) reason = std::string("cannot choose a PID: write ns_last_pid: ") + std::strerror(errno);
  ::close(fd);
  return written;
}

pid_t unusedPid() {
  // From the top of the range down: a fresh namespace hands out small
  // numbers, and this one reaches the top last.
  pid_t top = 32768;
  const int fd = ::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const std::string text = readToEnd(fd);
    ::close(fd);
    if (!text.empty()) top = static_cast<pid_t>(std::stol(text));
  }
  // Signal 0 only checks for existence. ESRCH means the number is free, while EPERM means a
  // process has it. pid_max is itself never given out, so with 32768 the search starts at 32767.
  for (pid_t pid = top - 1; pid > 300; --pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }
  throw std::runtime_error("no unused PID found");
}

}  // namespace vantrel::testing
