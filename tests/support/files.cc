/*
 * Wraps the platform file calls for tests, turning their error results into exceptions, and adds a
 * wait for a path and a textual snapshot of a tree. The snapshot walks directories recursively,
 * reuses readFile() and sha256Hex() for regular files, and sorts its lines so that two snapshots
 * can be compared as strings. Paths are examined with lstat, so a symbolic link is seen as itself,
 * even when dangling.
 */
#include "support/files.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"

namespace vantrel::testing {

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  auto file = platformOpen(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) throw std::runtime_error(file.error().message());
  if (auto written = file->writeAll(content.data(), content.size()); !written) {
    throw std::runtime_error(written.error().message());
  }
  // The mode given to open is reduced by the umask and ignored for a file that already exists:
  // 0755 under umask 077 would end as 0700. The explicit chmod makes it exact.
  if (auto changed = file->chmod(mode); !changed) throw std::runtime_error(changed.error().message());
}

std::string readFile(const std::string& path) {
  auto file = platformOpen(path, O_RDONLY);
  if (!file) throw std::runtime_error(file.error().message());
  auto content = file->readAll();
  if (!content) throw std::runtime_error(content.error().message());
  return *content;
}

bool pathExists(const std::string& path) { return platformLstat(path).has_value(); }

bool awaitPath(const std::string& path, int64_t timeoutMs) {
  // Non-blocking, so that the read loop below ends once the queue is empty instead of hanging.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) throw std::runtime_error("inotify_init1 failed");
  // IN_MOVED_TO catches a file that is written under another name and renamed into place. The
  // directory itself must already exist.
  if (::inotify_add_watch(watch, dirName(path).c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(watch);
    throw std::runtime_error("no inotify watch on " + dirName(path));
  }
  // Looked for after the watch is in place, so that a creation in between
  // is either seen here or reported by the watch.
  const int64_t deadline = platformMonotonicNs() + timeoutMs * 1000000;
  bool found = pathExists(path);
  while (!found) {
    // Recomputed on each round, so that unrelated entries created in the directory cannot extend
    // the wait.
    const int64_t leftMs = (deadline - platformMonotonicNs()) / 1000000;
    if (leftMs <= 0) break;
    pollfd created{watch, POLLIN, 0};
    // The cap keeps the value within poll's int; a longer wait just takes more rounds. An
    // interrupted poll is no failure and leads to another look at the path.
    if (::poll(&created, 1, static_cast<int>(std::min<int64_t>(leftMs, 60000))) < 0 && errno != EINTR) break;
    alignas(inotify_event) char events[4096];
    // The events are discarded unread, since the lstat below decides. Left in the queue, they
    // would make the next poll return at once.
    while (::read(watch, events, sizeof events) > 0) {
    }
    found = pathExists(path);
  }
  ::close(watch);
  return found;
}

mode_t fileMode(const std::string& path) {
  auto status = platformLstat(path);
  if (!status) throw std::runtime_error(status.error().message());
  return status->permissionBits();
}

std::string sha256Hex(const std::string& data) {
  auto digest = sha256Of(data);
  if (!digest) throw std::runtime_error(digest.error().message());
  return hexEncode(*digest);
}

namespace {

void listInto(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  auto names = platformReadDirNames(path);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    auto status = platformLstat(root + "/" + child);
    // An entry that disappears between the directory read and the lstat is left out.
    if (!status) continue;
    const auto& record = status->record();
    // The numbers are decimal, so permission bits 0644 appear as mode=420.
    std::string line = child + " type=" + std::to_string(status->typeBits() >> 12) +
                       " mode=" + std::to_string(status->permissionBits()) +
                       " links=" + std::to_string(record.st_nlink) + " size=" + std::to_string(record.st_size);
    if (status->isRegular()) {
      try {
        line += " sha256=" + sha256Hex(readFile(root + "/" + child));
      } catch (const std::exception&) {
        // A file that cannot be read still gets its line, so one such file does not end the
        // listing.
        line += " unreadable";
      }
    }
    lines.push_back(line);
    if (status->isDirectory()) listInto(root, child, lines);
  }
}

}  // namespace

std::string treeListing(const std::string& root) {
  std::vector<std::string> lines;
  listInto(root, "", lines);
  // Sorted once over the whole tree, so the result does not depend on the order in which
  // directories return their names.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace vantrel::testing
