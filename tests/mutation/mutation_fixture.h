// A package cache and a private temporary directory for the mutation tests.
//
// TMPDIR points at a directory of the test's own, so that "no snapshot is
// left behind" can be checked exactly: nothing else creates entries there.
#pragma once

#include <string>
#include <vector>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

/// Changes the working directory for a scope.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& directory);
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string saved_;
};

/// root/tmp as TMPDIR, root/cache/0.8.1 as the version directory (0755) and
/// its executable "vantrel" (not created).
class MutationCache {
 public:
  MutationCache();

  const std::string& root() const { return dir_.path(); }
  std::string at(const std::string& relative) const { return dir_.at(relative); }
  const std::string& temporaryDirectory() const { return temporaryDirectory_; }
  const std::string& versionDirectory() const { return versionDirectory_; }
  const std::string& executable() const { return executable_; }
  std::string lockPath() const;

  /// Writes the cached executable (0755).
  void writeExecutable(const std::string& content) const;
  /// Copies a built program in as the cached executable.
  void installProgram(const std::string& program) const;

  /// Every entry of the temporary directory (snapshots are the only ones
  /// expected there).
  std::vector<std::string> temporaryEntries() const;
  /// Entry names of the version directory, sorted.
  std::vector<std::string> versionEntries() const;

 private:
  ScopedTempDir dir_;
  std::string temporaryDirectory_;
  std::string versionDirectory_;
  std::string executable_;
  ScopedEnvironment tmpdir_;
};

/// What the stand-in tool wrote to its VANTREL_STANDIN_REPORT file.
struct StandinReport {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};
StandinReport readStandinReport(const std::string& path);

}  // namespace vantrel::testing
