// The one writer of the launcher's standard-error lines: a text reaches the
// reader whole, however long it is and however often a signal interrupts it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/platform_unix.h"

namespace vantrel {
namespace {

// A pipe whose ends close themselves.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeReader();
    closeWriter();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void closeReader() { closeEnd(fds_[0]); }
  void closeWriter() { closeEnd(fds_[1]); }
  int capacity() const { return ::fcntl(fds_[1], F_GETPIPE_SZ); }

  // Reads until every writer has closed its end.
  std::string readAll() const {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Text that shows where a piece went missing or came twice.
std::string numberedText(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ' ';
  text.resize(size);
  text.back() = '\n';
  return text;
}

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// A handler installed without SA_RESTART, so that the signal makes a
// blocked write fail with EINTR instead of being restarted by the kernel;
// the previous action comes back on destruction.
class InterruptingSignal {
 public:
  explicit InterruptingSignal(int signal) : signal_(signal) {
    struct sigaction action = {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(signal_, &action, &previous_), 0);
  }
  ~InterruptingSignal() { ::sigaction(signal_, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  int signal_;
  struct sigaction previous_ = {};
};

TEST(WriteTextTest, TextLongerThanThePipeReachesTheReaderWhole) {
  Pipe pipe;
  const std::string text = numberedText(static_cast<size_t>(pipe.capacity()) * 16 + 123);
  std::thread writer([&] {
    platformWriteText(pipe.writer(), text);
    pipe.closeWriter();
  });
  const std::string received = pipe.readAll();
  writer.join();
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

// The pipe is full before the write begins, so the first signal finds the
// write blocked with nothing written yet: it fails with EINTR and must be
// made again. Signals keep coming while the reader drains, which also cuts
// writes short after part of the text has gone.
TEST(WriteTextTest, SignalWithoutRestartOnAFullPipeDoesNotCutTheText) {
  Pipe pipe;
  const InterruptingSignal handler(SIGUSR1);
  const int capacity = pipe.capacity();
  ASSERT_GT(capacity, 0);
  const std::string filler(static_cast<size_t>(capacity), '.');
  ASSERT_EQ(::write(pipe.writer(), filler.data(), filler.size()), capacity);
  const std::string text = numberedText(static_cast<size_t>(capacity) * 4 + 7);

  interruptions = 0;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    platformWriteText(pipe.writer(), text);
    written = true;
    pipe.closeWriter();
  });
  // The writer stays blocked on the full pipe for as long as nobody reads:
  // enough signals that the write has surely begun and been cut.
  for (int i = 0; i < 2000 && (i < 50 || interruptions.load() < 5); ++i) {
    if (::pthread_kill(writer.native_handle(), SIGUSR1) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(written.load());
  std::thread signaller([&] {
    while (!written.load()) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Small reads, so that the writer is woken, and cut, many times; the read
  // ends when the writer has returned and closed its end.
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe.reader(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  signaller.join();
  EXPECT_GE(interruptions.load(), 5);
  EXPECT_EQ(received.size(), filler.size() + text.size());
  EXPECT_TRUE(received == filler + text);
}

}  // namespace
}  // namespace vantrel
