#include "release/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/platform_unix.h"
#include "https_fixture.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"

namespace vantrel {
namespace {

TEST(ProgressFormatTest, ByteCountsKeepOneUnitPerSizeClass) {
  static const struct {
    int64_t bytes;
    const char* text;
  } counts[] = {
      {0, "0 B"},
      {999, "999 B"},
      // No figure has four digits before its point: a rate near 1 MiB/s
      // reads the same unit whether it is a little under or over.
      {1000, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1038029, "1.0 MiB"},
      {1048576, "1.0 MiB"},
      {20 << 20, "20.0 MiB"},
      {1000LL << 20, "0.98 GiB"},
      {3LL << 30, "3.00 GiB"},
  };
  for (const auto& c : counts) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(ProgressFormatTest, LinesFitTheirWidthDroppingFromTheEnd) {
  const int64_t total = 12 << 20 | 1 << 19;
  const double rate = 8.5 * (1 << 20);
  static const struct {
    int width;
    const char* line;
  } widths[] = {
      {79, "  4.0 MiB / 12.5 MiB (32%)  8.5 MiB/s  0:07 left"},
      {48, "  4.0 MiB / 12.5 MiB (32%)  8.5 MiB/s  0:07 left"},
      {47, "  4.0 MiB / 12.5 MiB (32%)  8.5 MiB/s"},
      {37, "  4.0 MiB / 12.5 MiB (32%)  8.5 MiB/s"},
      {36, "  4.0 MiB / 12.5 MiB (32%)"},
      {12, "  4.0 MiB / "},
      {0, ""},
  };
  for (const auto& w : widths) EXPECT_EQ(formatProgress(4 << 20, total, rate, 7, w.width), w.line) << w.width;
  // The count so far is in the unit of the total from the first frame on.
  EXPECT_EQ(formatProgress(512 << 10, total, 1000, 3725), "  0.5 MiB / 12.5 MiB (4%)  1.0 KiB/s  1:02:05 left");
  EXPECT_EQ(formatProgress(1536, -1, 100, 5), "  1.5 KiB  100 B/s");
  EXPECT_EQ(formatProgress(0, 0, 0), "  0 B / 0 B (100%)  0 B/s");
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// A clock the test moves.
struct TestClock {
  int64_t ns = 1;
  std::function<int64_t()> function() {
    return [this] { return ns; };
  }
};

TEST(ProgressMeterTest, FinishLeavesTheFiguresAndAbandonErasesThem) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC | O_NONBLOCK), 0);
  TestClock clock;
  using Style = ProgressMeter::Style;
  {
    ProgressMeter finished(pipes[1], Style::inPlace, clock.function());
    finished.start(200);
    finished.advance(100);
    finished.advance(100);
    finished.finish();
  }
  const std::string done = drain(pipes[0]);
  EXPECT_TRUE(done.starts_with("\r\033[K  200 B / 200 B (100%)  ")) << done;
  EXPECT_TRUE(done.ends_with("B/s\n")) << done;

  {
    ProgressMeter drawnComplete(pipes[1], Style::inPlace, clock.function());
    drawnComplete.start(200);
    // The last piece arrives after the redraw interval, so that the line
    // already shows the complete figures when finish() comes.
    clock.ns += progressRedrawIntervalNs;
    drawnComplete.advance(200);
    drawnComplete.finish();
  }
  const std::string once = drain(pipes[0]);
  EXPECT_EQ(once.find("200 B / 200 B"), once.rfind("200 B / 200 B")) << once;
  EXPECT_TRUE(once.ends_with("B/s\n")) << once;

  {
    ProgressMeter failed(pipes[1], Style::inPlace, clock.function());
    failed.start(-1);
    failed.advance(10);
    // Nothing has been drawn yet, so there is nothing to erase.
    failed.abandon();
  }
  EXPECT_EQ(drain(pipes[0]), "");

  {
    // A pipe is no terminal: no meter.
    ProgressMeter inactive(pipes[1], clock.function());
    EXPECT_EQ(inactive.style(), Style::none);
    inactive.start(10);
    inactive.advance(10);
    inactive.finish();
  }
  EXPECT_EQ(drain(pipes[0]), "");
  ::close(pipes[0]);
  ::close(pipes[1]);
}

// A pseudo-terminal of a given width, its output read back as written.
class Terminal {
 public:
  explicit Terminal(int columns) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    // Raw output: "\n" stays "\n".
    struct termios mode {};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool opened() const { return master_ >= 0; }
  int fd() const { return slave_; }
  void resize(int columns) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  std::string output() { return drain(master_); }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The frames a meter wrote: the text between carriage returns, erasures
// and line ends.
std::vector<std::string> framesOf(std::string text) {
  for (size_t at = text.find("\033[K"); at != std::string::npos; at = text.find("\033[K")) text.replace(at, 3, "\r");
  std::vector<std::string> frames;
  std::string frame;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!frame.empty()) frames.push_back(frame);
      frame.clear();
    } else {
      frame += c;
    }
  }
  if (!frame.empty()) frames.push_back(frame);
  return frames;
}

// A download of 10 MiB at 1 MiB a second, in steps of a tenth of a second.
void download(ProgressMeter& meter, TestClock& clock, const std::function<void(int step)>& between = {}) {
  constexpr int64_t kTotal = 10 << 20;
  meter.start(kTotal);
  for (int step = 1; step <= 100; ++step) {
    clock.ns += 100000000;
    meter.advance(kTotal * step / 100 - kTotal * (step - 1) / 100);
    if (between) between(step);
  }
  meter.finish();
}

TEST(ProgressMeterTest, FramesFitTheTerminalAsItIsNow) {
  Terminal terminal(30);
  ASSERT_TRUE(terminal.opened());
  testing::ScopedEnvironment env;
  env.set("TERM", "xterm");
  TestClock clock;
  ProgressMeter meter(terminal.fd(), clock.function());
  ASSERT_EQ(meter.style(), ProgressMeter::Style::inPlace);
  std::string narrow;
  download(meter, clock, [&](int step) {
    if (step != 50) return;
    narrow = terminal.output();
    terminal.resize(60);
  });
  const std::string wide = terminal.output();
  const auto narrowFrames = framesOf(narrow);
  ASSERT_FALSE(narrowFrames.empty());
  for (const std::string& frame : narrowFrames) EXPECT_LE(frame.size(), 29u) << frame;
  const auto wideFrames = framesOf(wide);
  ASSERT_FALSE(wideFrames.empty());
  for (const std::string& frame : wideFrames) EXPECT_LE(frame.size(), 59u) << frame;
  // With room, after the rate has settled: the rate and the time left.
  EXPECT_EQ(wideFrames.back(), "  10.0 MiB / 10.0 MiB (100%)  1.0 MiB/s  0:00 left");
  EXPECT_TRUE(wide.ends_with("\n"));
}

TEST(ProgressMeterTest, ATerminalWithoutControlSequencesGetsPlainLinesOnceASecond) {
  for (const char* term : {"dumb", ""}) {
    Terminal terminal(80);
    ASSERT_TRUE(terminal.opened());
    testing::ScopedEnvironment env;
    env.set("TERM", term);
    TestClock clock;
    ProgressMeter meter(terminal.fd(), clock.function());
    ASSERT_EQ(meter.style(), ProgressMeter::Style::plain) << term;
    download(meter, clock);
    const std::string shown = terminal.output();
    EXPECT_EQ(shown.find_first_of("\r\033"), std::string::npos) << term << ": " << shown;
    std::vector<std::string> lines;
    for (size_t from = 0, end; (end = shown.find('\n', from)) != std::string::npos; from = end + 1) {
      lines.push_back(shown.substr(from, end - from));
    }
    // Ten seconds: a line a second, the last with the final figures.
    ASSERT_EQ(lines.size(), 10u) << shown;
    EXPECT_EQ(lines[0], "  1.0 MiB / 10.0 MiB (10%)  1.0 MiB/s") << "no time left before the rate settles";
    EXPECT_EQ(lines[2], "  3.0 MiB / 10.0 MiB (30%)  1.0 MiB/s  0:07 left");
    EXPECT_EQ(lines.back(), "  10.0 MiB / 10.0 MiB (100%)  1.0 MiB/s  0:00 left");
    EXPECT_TRUE(shown.ends_with("left\n")) << shown;
  }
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
  // The fixture's settings (the host's authority) go with it, and a
  // terminal that takes control sequences: the meter redraws in place.
  env_.set("TERM", "xterm");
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
