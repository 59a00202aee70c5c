#include "support/temp_dir.h"

#include <sys/stat.h>

#include <stdexcept>

#include "core/platform_unix.h"

namespace vantrel::testing {

ScopedTempDir::ScopedTempDir() {
  // Below /tmp whatever TMPDIR the runner has: the length of a test's paths
  // and the file system they are on are the test's to choose.
  auto created = platformMkdirTemp("/tmp", "vantrel-test-*", 0755);
  if (!created) throw std::runtime_error(created.error().message());
  path_ = *created;
  // Tests create files with exact modes; make the umask predictable.
  ::umask(022);
}

ScopedTempDir::~ScopedTempDir() {
  // A test may have left directories without write permission behind. A
  // destructor has no one to report to, and what is left lies in the
  // temporary directory.
  ignoreError(platformRemoveAll(path_));
}

std::string ScopedTempDir::at(const std::string& relative) const { return path_ + "/" + relative; }

}  // namespace vantrel::testing
