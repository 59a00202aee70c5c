#include "release/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform_unix.h"
#include "https_fixture.h"
#include "support/files.h"
#include "support/processes.h"

namespace vantrel {
namespace {

TEST(ProgressFormatTest, ByteCountsAndLines) {
  static const struct {
    int64_t bytes;
    const char* text;
  } counts[] = {
      {0, "0 B"},        {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {20 << 20, "20.0 MiB"}, {3LL << 30, "3.0 GiB"},
  };
  for (const auto& c : counts) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(formatProgress(4 << 20, 12 << 20 | 1 << 19, 8.5 * (1 << 20)), "  4.0 MiB / 12.5 MiB (32%)  8.5 MiB/s");
  EXPECT_EQ(formatProgress(1536, -1, 100), "  1.5 KiB  100 B/s");
  EXPECT_EQ(formatProgress(0, 0, 0), "  0 B / 0 B (100%)  0 B/s");
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(ProgressMeterTest, FinishLeavesTheFiguresAndAbandonErasesThem) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC | O_NONBLOCK), 0);
  {
    ProgressMeter finished(pipes[1], true);
    finished.start(200);
    finished.advance(100);
    finished.advance(100);
    finished.finish();
  }
  const std::string done = drain(pipes[0]);
  EXPECT_TRUE(done.starts_with("\r\033[K  200 B / 200 B (100%)  ")) << done;
  EXPECT_TRUE(done.ends_with("B/s\n")) << done;

  {
    ProgressMeter drawnComplete(pipes[1], true);
    drawnComplete.start(200);
    // The redraw interval is the point: the last piece arrives after it, so
    // that the line already shows the complete figures when finish() comes.
    platformSleepNs(progressRedrawIntervalNs);
    drawnComplete.advance(200);
    drawnComplete.finish();
  }
  const std::string once = drain(pipes[0]);
  EXPECT_EQ(once.find("200 B / 200 B"), once.rfind("200 B / 200 B")) << once;
  EXPECT_TRUE(once.ends_with("B/s\n")) << once;

  {
    ProgressMeter failed(pipes[1], true);
    failed.start(-1);
    failed.advance(10);
    // Nothing has been drawn yet, so there is nothing to erase.
    failed.abandon();
  }
  EXPECT_EQ(drain(pipes[0]), "");

  {
    ProgressMeter inactive(pipes[1], false);
    inactive.start(10);
    inactive.advance(10);
    inactive.finish();
  }
  EXPECT_EQ(drain(pipes[0]), "");
  ::close(pipes[0]);
  ::close(pipes[1]);
}

class ProgressOnTerminalTest : public testing::HttpsTest {};

// A real download by a child process whose standard error is a terminal
// shows the meter and ends its line; the same download into a pipe shows
// nothing at all.
TEST_F(ProgressOnTerminalTest, OnlyATerminalGetsTheMeter) {
  serve("asset", testing::patternBytes(3 << 20));
  const std::string dest = dir_.at("dest");
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The fixture's settings (the host's authority) go with it.
  const testing::ExecVectors exec({VANTREL_TEST_LIBRARY_PROBE, "fetch", url("/asset"), dest},
                                  testing::currentEnvironment());
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(slave, STDERR_FILENO);
    ::close(master);
    ::close(slave);
    ::execve(exec.path(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  std::string shown;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::readFile(dest).size(), 3u << 20);
  // The terminal turns "\n" into "\r\n".
  EXPECT_NE(shown.find("\r\033[K  3.0 MiB / 3.0 MiB (100%)  "), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("B/s\r\n")) << shown;

  const auto piped = testing::runProgram({VANTREL_TEST_LIBRARY_PROBE, "fetch", url("/asset"), dest});
  EXPECT_EQ(piped.exitStatus, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace vantrel
