#include "release/scratch.h"

#include <unistd.h>

#include <string_view>

#include "core/path.h"
#include "core/platform_unix.h"

namespace vantrel {

bool isScratchDirectoryName(const std::string& name) {
  const std::string_view pattern = scratchDirectoryPattern;
  const std::string_view prefix = pattern.substr(0, pattern.find('*'));
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void removeStaleScratchDirectories(const std::string& temporaryDirectory, int64_t nowMs) {
  auto names = platformReadDirNames(temporaryDirectory);
  if (!names) return;
  const uid_t self = ::geteuid();
  for (const std::string& name : *names) {
    if (!isScratchDirectoryName(name)) continue;
    const std::string path = joinPath({temporaryDirectory, name});
    // Examined without following a link: a symbolic link that carries the
    // name leads somewhere else, and that is not ours to remove. In a shared
    // sticky temporary directory only the owner can replace the entry after
    // this look, and the removal below never follows links either.
    auto status = platformLstat(path);
    if (!status || !status->isDirectory() || status->record().st_uid != self) continue;
    if (nowMs - status->modifiedNs() / 1000000 <= staleScratchAgeMs) continue;
    // A leftover that cannot be removed stays for the next download to try.
    ignoreError(platformRemoveAll(path));
  }
}

}  // namespace vantrel
