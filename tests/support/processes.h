// Running real programs from tests: capture their output and exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"

namespace vantrel::testing {

/// The argument and environment vectors of an exec, prepared before a fork:
/// the child of a process with threads (a local server's) may then make only
/// async-signal-safe calls, and execve() with these is one.
class ExecVectors {
 public:
  ExecVectors(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  const char* path() const { return argp_[0]; }
  char* const* argv() const { return argp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_, environment_;
  std::vector<char*> argp_, envp_;
};

struct RunResult {
  int exitStatus = -1;  // exit code, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  int pid = 0;
};

struct RunOptions {
  /// Environment entries (environmentWith() builds them); when unset the
  /// program gets the test process's own: environmentWith({}) and what the
  /// test set in it (ScopedEnvironment).
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;
  std::string input;
};

/// Runs `argv[0]` with `argv` (argument 0 included) and waits for it.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Starts `argv[0]` with `argv` and `environment` without waiting.
/// Standard input is the null device; output and error go to the given
/// files (the null device when empty); no other descriptor crosses.
int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& outFile = "", const std::string& errFile = "");

/// What can be read of a file under /proc; a process that ends meanwhile
/// leaves it short or empty instead of failing.
std::string readProcFile(const std::string& path);

/// The child processes of `parent`, and the argument vector of `pid` (empty
/// once it has ended).
std::vector<int> childrenOf(int parent);
std::vector<std::string> commandOf(int pid);

/// The entries sorted bytewise. Environments are compared this way, as sets
/// of exact entries: the order of the entries across exec is not specified
/// (an emulated exec may reverse it).
std::vector<std::string> sortedEntries(std::vector<std::string> entries);

}  // namespace vantrel::testing
