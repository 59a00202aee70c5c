/*
 * Builds the disk states that the cache tests start from and reads back the states they end in.
 * Layout helpers feed makeBackup, while the name and content readers return sorted or optional
 * values that tests can compare directly. Set-up failures are thrown, whereas the verifiers return
 * a Status. The process helpers belong together: runInChild returns a raw wait status, which
 * killedBySigkill and exitCodeOf decode, and killSelf is meant for the body running in the child.
 */
#include "cache_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "cache/backup.h"
#include "cache/staged_copy.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "support/files.h"

namespace vantrel::testing {

Status verifyByContent(const std::string& path) {
  auto file = platformOpen(path, O_RDONLY);
  if (!file) return fail(file.error());
  // Four bytes are enough to decide: "good x" gives "good" and passes, "bad x" gives "bad " and
  // fails, and a shorter or empty file fails too.
  auto head = file->readAll(4);
  if (!head) return fail(head.error());
  if (*head != "good") return fail(Error("binary rejected by content", EPROTO));
  return {};
}

// Holds a reference, so the counter must outlive the verifier. It is raised before the check, so
// rejected binaries count as well.
Verifier countingVerifier(int& calls) {
  return [&calls](const std::string& path) {
    ++calls;
    return verifyByContent(path);
  };
}

std::string goodBinary(const std::string& tag) { return "good " + tag; }
std::string badBinary(const std::string& tag) { return "bad " + tag; }

// The digit must be 0-9 or a-f in lower case for the name to be valid.
std::string backupName(char digit) { return runtimeBackupPrefix + std::string(32, digit); }

// These four fill BackupLayout by position; swapping its two bool fields would still compile and
// silently exchange the layouts.
BackupLayout openBackup(char tokenDigit, std::optional<std::string> member) {
  return {tokenDigit, false, false, std::move(member)};
}

BackupLayout retiredBackup(char tokenDigit, std::optional<std::string> member) {
  return {tokenDigit, true, false, std::move(member)};
}

BackupLayout cleanupBackup(char tokenDigit, std::optional<std::string> member) {
  return {tokenDigit, true, true, std::move(member)};
}

BackupLayout cleanupOpenBackup(char tokenDigit, std::optional<std::string> member) {
  return {tokenDigit, false, true, std::move(member)};
}

std::string makeBackup(const std::string& directory, const BackupLayout& layout) {
  const std::string path = joinPath({directory, backupName(layout.tokenDigit)});
  // Fails when the directory exists, so a digit can be used once per directory until it is
  // removed.
  if (auto made = platformMkdir(path, 0700); !made) throw std::runtime_error(made.error().message());
  if (layout.retired) writeFile(joinPath({path, runtimeBackupRetiredMarker}), "", 0600);
  if (layout.cleanupOnly) writeFile(joinPath({path, runtimeBackupCleanupMarker}), "", 0600);
  if (layout.member) writeFile(joinPath({path, kBinary}), *layout.member, 0755);
  return path;
}

std::vector<std::string> entryNames(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  if (!names) throw std::runtime_error(names.error().message());
  std::sort(names->begin(), names->end());
  return *names;
}

namespace {

// Matches the prefix alone, so malformed names that carry it are included; the order stays sorted.
std::vector<std::string> namesStartingWith(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& name : entryNames(directory)) {
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

}  // namespace

std::vector<std::string> backupNames(const std::string& directory) {
  return namesStartingWith(directory, runtimeBackupPrefix);
}

std::vector<std::string> stageNames(const std::string& directory) {
  return namesStartingWith(directory, runtimeStagePrefix);
}

std::string listingWithoutLock(const std::string& directory) {
  const std::string listing = treeListing(directory);
  std::string kept;
  size_t start = 0;
  while (start < listing.size()) {
    // Points one past the newline, so a kept row includes it. The loop relies on the last row
    // ending in a newline too.
    const size_t end = listing.find('\n', start) + 1;
    const std::string_view line(listing.data() + start, end - start);
    // The added space matches the complete name, so an entry that merely begins with the lock
    // file's name is kept.
    if (!line.starts_with(std::string(runtimeSetLockFileName) + " ")) kept += line;
    start = end;
  }
  return kept;
}

ino_t inodeOf(const std::string& path) {
  auto status = platformLstat(path);
  // Two absent paths both give 0 and compare equal, so check that the file exists first.
  return status ? status->record().st_ino : 0;
}

std::optional<std::string> binaryContent(const std::string& directory) {
  const std::string path = joinPath({directory, kBinary});
  if (!pathExists(path)) return std::nullopt;
  return readFile(path);
}

runtimeSetLock holdLock(const std::string& directory) {
  auto lock = acquireRuntimeSetLock(directory);
  if (!lock) throw std::runtime_error(lock.error().message());
  return std::move(*lock);
}

int runInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child works on a copy of memory, so the parent sees its files and exit status but not its
  // variables. An exception gives code 99, and _exit skips the destructors and exit handlers
  // inherited from the parent.
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait, which is then simply repeated.
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

bool killedBySigkill(int waitStatus) { return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL; }

// The system keeps the low eight bits, so a body that returns 256 is seen as 0.
int exitCodeOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// SIGKILL runs no handlers or destructors, so files and locks stay as they were at that step.
void killSelf() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(98);  // not reached: SIGKILL cannot be caught
}

}  // namespace vantrel::testing
