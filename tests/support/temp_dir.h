// A real temporary directory that is removed with everything in it.
#pragma once

#include <string>

namespace vantrel::testing {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path()/relative
  std::string at(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace vantrel::testing
