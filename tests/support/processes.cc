/*
 * Starts real programs and reads back what they print, how they end and what /proc shows of them.
 * runProgram() forks, feeds the input, drains both output pipes and reaps; startProgram() spawns
 * and returns at once, leaving the reaping to its caller. Both build an ExecVectors first and use
 * argv[0] as a path, with no PATH search.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vantrel::testing {

// The pointer vectors point into this object's own string copies, which must therefore stay
// unchanged and in place; exec needs the closing null pointers.
ExecVectors::ExecVectors(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : argv_(argv), environment_(environment) {
  for (const auto& a : argv_) argp_.push_back(const_cast<char*>(a.c_str()));
  argp_.push_back(nullptr);
  for (const auto& e : environment_) envp_.push_back(const_cast<char*>(e.c_str()));
  envp_.push_back(nullptr);
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const ExecVectors exec(argv, options.environment ? *options.environment : currentEnvironment());
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Only the three streams cross into the program, whatever the test
    // process itself has open.
    ::close_range(3, ~0U, 0);
    // 126 and 127 reach the caller as ordinary exit statuses, for a directory that cannot be
    // entered and for a failed exec. A relative argv[0] is resolved after this chdir().
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    execve(exec.path(), exec.argv(), exec.envp());
    _exit(127);
  }
  close(inPipe[0]);
  // If the parent kept these write ends open, the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (!options.input.empty()) (void)!write(inPipe[1], options.input.data(), options.input.size());
  close(inPipe[1]);
  RunResult result;
  result.pid = pid;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are watched together, since a program blocked on a full one cannot go on to finish
  // the other. The loop runs until both reach end of file, so a descendant that keeps a stream
  // open delays the return.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll() skips negative descriptors, so a finished stream keeps its slot and i still tells
      // out from err.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& outFile, const std::string& errFile) {
  const ExecVectors exec(argv, environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exec.path(), &actions, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number instead of setting errno.
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  return pid;
}

std::string readProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // Files under /proc usually report size 0, so this reads until end or error and keeps what came
  // before.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The first thread's ID equals the PID; children forked by other threads are listed under those
// threads' IDs.
std::vector<int> childrenOf(int parent) {
  std::istringstream in(
      readProcFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
  std::vector<int> children;
  for (int child = 0; in >> child;) children.push_back(child);
  return children;
}

std::vector<std::string> commandOf(int pid) {
  const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  // Each argument ends in a null byte: "a", "" and "b" arrive as a\0\0b\0, which gives back those
  // three words and no empty one after the last.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    words.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A program started through an emulator (binfmt_misc and qemu-user, for a
  // build of another processor) shows the emulator first, then the program's
  // path, then (with binfmt_misc's "preserve argv[0]" flag) its own command.
  const std::string first = words.empty() ? "" : words[0].substr(words[0].rfind('/') + 1);
  if (words.size() > 1 && (first.starts_with("qemu-") || first.find("binfmt") != std::string::npos)) {
    // With "-P", the words "qemu-x-P", "/bin/t", "t", "run" lose two and become "t", "run";
    // without it only the emulator goes. A list of two loses just one, so the result is never
    // empty.
    const bool preservesArgv0 = first.ends_with("-P");
    words.erase(words.begin(), words.begin() + (preservesArgv0 && words.size() > 2 ? 2 : 1));
  }
  return words;
}

std::vector<std::string> sortedEntries(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace vantrel::testing
