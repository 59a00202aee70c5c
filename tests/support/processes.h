// Running real programs from tests: capture their output and exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

struct RunResult {
  int exitStatus = -1;  // exit code, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  int pid = 0;
};

struct RunOptions {
  /// Environment entries; when unset the test's own environment is used.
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

/// The current environment with `overrides` ("NAME=value") replacing or
/// adding entries and `removed` names dropped.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed = {});

/// The entries sorted bytewise. Environments are compared this way, as sets
/// of exact entries: the order of the entries across exec is not specified
/// (an emulated exec may reverse it).
std::vector<std::string> sortedEntries(std::vector<std::string> entries);

}  // namespace vantrel::testing
