// End-to-end: a launcher kept waiting for the lock by another holder tells
// a user at a terminal why nothing happens, and stays silent in a log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

constexpr int64_t kSecondNs = 1000000000;

// A launcher whose standard streams are the slave side of a new terminal.
class TerminalLauncher {
 public:
  TerminalLauncher(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    termios raw{};
    ::cfmakeraw(&raw);  // no "\r\n" for "\n": the test reads the bytes as written
    const testing::ExecVectors exec(argv, environment);
    pid_ = ::forkpty(&master_, nullptr, &raw, nullptr);
    if (pid_ == 0) {
      ::execve(exec.path(), exec.argv(), exec.envp());
      ::_exit(127);
    }
  }
  ~TerminalLauncher() {
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads what the launcher wrote until `done` holds for it or, with no
  // `done`, until the launcher's side of the terminal is closed; false when
  // `limitNs` passes first.
  bool readUntil(const std::function<bool(const std::string&)>& done, int64_t limitNs) {
    const int64_t deadline = platformMonotonicNs() + limitNs;
    while (!(done && done(output_))) {
      const int64_t left = (deadline - platformMonotonicNs()) / 1000000;
      if (left <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return !done;  // EIO: every slave descriptor is closed
      }
    }
    return true;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

TEST(LockWaitNoticeTest, OnATerminalAWaitOfOneSecondIsExplainedOnce) {
  struct Case {
    const char* name;
    bool liveHolder;  // the lock of this test process, or a lock file without a valid record
  } cases[] = {{"a launcher holds the lock", true}, {"a lock file without a valid record", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string versionDir = dir.at("cache/0.8.1");
    ASSERT_TRUE(platformMkdirAll(versionDir, 0755).has_value());
    testing::writeFile(versionDir + "/vantrel", testing::readFile(VANTREL_TEST_STANDIN), 0755);
    const std::string notice = c.liveHolder
                                   ? "vantrel: waiting for another vantrel (pid " + std::to_string(::getpid()) +
                                         ") to finish with the package cache...\n"
                                   : "vantrel: waiting for another vantrel to finish with the package cache...\n";
    const auto environment = testing::environmentWith(
        {"ZELK_CACHE_DIR=" + dir.at("cache"), "HOME=" + dir.at("home"), "HTTPS_PROXY=http://127.0.0.1:9"});

    std::optional<runtimeSetLock> held;
    const std::string lockFile = versionDir + "/" + runtimeSetLockFileName;
    if (c.liveHolder) {
      auto acquired = acquireRuntimeSetLock(versionDir);
      ASSERT_TRUE(acquired) << acquired.error().message();
      held = std::move(*acquired);
    } else {
      testing::writeFile(lockFile, "", 0600);  // fresh, so nobody reclaims it for 30 s
    }

    // The first launcher writes to a file, the second to a terminal; both
    // wait for the same holder, the first one longer. Its first claim file
    // says that its wait has begun.
    const int claims = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(claims, 0);
    ASSERT_GE(::inotify_add_watch(claims, versionDir.c_str(), IN_CREATE), 0);
    const pid_t logged = testing::startProgram({VANTREL_TEST_INSTALLED_LAUNCHER, "run", "logged"}, environment,
                                               dir.at("logged.out"), dir.at("logged.err"));
    pollfd created{claims, POLLIN, 0};
    ASSERT_EQ(::poll(&created, 1, 60000), 1) << "the logged launcher never tried the lock";
    const int64_t firstWaiting = platformMonotonicNs();
    ::close(claims);
    TerminalLauncher terminal({VANTREL_TEST_INSTALLED_LAUNCHER, "run", "on-a-terminal"}, environment);
    ASSERT_TRUE(terminal.started());
    const int64_t terminalStarted = platformMonotonicNs();
    ASSERT_TRUE(
        terminal.readUntil([&](const std::string& out) { return out.find('\n') != std::string::npos; }, 30 * kSecondNs))
        << terminal.output();
    EXPECT_EQ(terminal.output(), notice);
    EXPECT_GE(platformMonotonicNs() - terminalStarted, kSecondNs);
    // The logged launcher began its wait before the terminal one started, so
    // it too has now waited as long as a terminal would be told about.
    ASSERT_GE(platformMonotonicNs() - firstWaiting, kSecondNs);

    if (held) {
      ASSERT_TRUE(releaseRuntimeSetLock(&*held));
    } else {
      ASSERT_EQ(::unlink(lockFile.c_str()), 0);
    }
    // The launcher then hands over to the tool, which prints its arguments;
    // the notice stays the only line of the launcher's own.
    ASSERT_TRUE(terminal.readUntil(nullptr, 30 * kSecondNs)) << terminal.output();
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_TRUE(terminal.output().starts_with(notice)) << terminal.output();
    EXPECT_NE(terminal.output().find("on-a-terminal"), std::string::npos) << terminal.output();
    EXPECT_EQ(terminal.output().find("vantrel: ", notice.size()), std::string::npos) << terminal.output();

    int status = 0;
    ASSERT_EQ(::waitpid(logged, &status, 0), logged);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing::readFile(dir.at("logged.err")), "");
    EXPECT_NE(testing::readFile(dir.at("logged.out")).find("logged"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
