/*
 * Runs test code in a forked child whose mounts or user ID have been changed, and brings its text
 * back through a pipe, so the test process keeps its own state. runWithReadOnlyDirectory() and
 * runAsNobody() supply the set-up step, while runIsolated() forks, tags the answer and reaps. The
 * parent reads the pipe to its end before it waits.
 */
#include "support/isolated_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/platform_unix.h"

namespace vantrel::testing {
namespace {

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// The child writes one byte, 'R' (ran) or 'S' (set-up refused), then the
// answer or the reason.
IsolatedRun runIsolated(const std::function<std::string()>& setUp, const std::function<std::string()>& body) {
  int channel[2];
  // Close-on-exec keeps the write end out of programs the body starts; one that outlived the child
  // would otherwise hold back the parent's end of file.
  if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(channel[0]);
    std::string message;
    try {
      const std::string refused = setUp();
      // The body runs only after set-up returned an empty string. An answer "ok" travels as "Rok",
      // a refusal "no root" as "Sno root".
      message = refused.empty() ? "R" + body() : "S" + refused;
    } catch (const std::exception& error) {
      message = std::string("Sthe child failed: ") + error.what();
    }
    for (size_t done = 0; done < message.size();) {
      const ssize_t n = ::write(channel[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  // Reaping comes after reading: a child whose answer exceeds the pipe's capacity blocks in
  // write() until the parent drains it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  IsolatedRun run;
  // Even an empty answer arrives as "R", so no bytes at all means the child ended before it could
  // write.
  if (message.empty()) {
    run.reason = "the child ended without an answer";
    return run;
  }
  run.ran = message[0] == 'R';
  (run.ran ? run.answer : run.reason) = message.substr(1);
  return run;
}

IsolatedRun runWithReadOnlyDirectory(const std::string& directory, const std::function<std::string()>& body) {
  return runIsolated(
      [&]() -> std::string {
        // A namespace of its own keeps the mount away from every other
        // process; making it private keeps it from propagating back.
        if (::unshare(CLONE_NEWNS) != 0) return systemError("mounts are not allowed here (unshare)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return systemError("mounts are not allowed here (private /)");
        }
        if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return systemError("mounts are not allowed here (bind " + directory + ")");
        }
        // The kernel ignores MS_RDONLY when a bind mount is created, so a second, remounting call
        // sets it.
        if (::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          return systemError("mounts are not allowed here (read-only remount)");
        }
        const std::string probe = directory + "/.read-only-probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
          ::close(fd);
          ::unlink(probe.c_str());
          return "the read-only bind mount accepted a new file";
        }
        // Only EROFS shows that the mount itself refuses; EACCES, say, would point to permission
        // bits.
        if (errno != EROFS) return systemError("the read-only bind mount refused a new file unexpectedly");
        return "";
      },
      body);
}

std::string mountsCannotBeToldAt(const std::string& directory) {
  auto opened = platformOpen(directory, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error().message();
  if (!platformMountIdAt(*opened)) return "no mount ID can be had here (neither statx nor a file handle gives one)";
  return "";
}

IsolatedRun runAsNobody(const std::function<std::string()>& body) {
  return runIsolated(
      []() -> std::string {
        if (::geteuid() != 0) return "dropping to uid 65534 needs root";
        // Group first: once setuid() has given up root, setgid() to another group is no longer
        // permitted.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return systemError("cannot drop to uid 65534");
        return "";
      },
      body);
}

}  // namespace vantrel::testing
