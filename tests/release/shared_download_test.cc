// The shared download between real processes on one version directory:
// each child runs downloadShared with a download of its own, so that the
// test sees which of them downloaded, what the waiters did, and what a
// terminal showed.
#include "release/shared_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "release/progress.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::awaitPath;
using testing::readFile;
using testing::writeFile;

// The bound on waiting for a child to reach a state or to end: only a
// bound, so generous, and more so under emulation on a loaded machine.
constexpr int64_t kBoundMs = VANTREL_TEST_EMULATED ? 300000 : 60000;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// An exclusive record lock on the byte of `role` of a claim file.
struct flock roleLock(int role) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = role;
  lock.l_len = 1;
  return lock;
}

// True when process `pid` has the file at `path` open.
bool holdsOpen(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto names = platformReadDirNames(fds);
  if (!names) return false;
  for (const std::string& name : *names) {
    char target[4096];
    const ssize_t length = ::readlink((fds + "/" + name).c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) return true;
  }
  return false;
}

// Polls `ready` until it holds or `timeoutMs` has passed.
bool within(int64_t timeoutMs, const std::function<bool()>& ready) {
  const int64_t deadline = platformMonotonicNs() + timeoutMs * 1000000;
  while (!ready()) {
    if (platformMonotonicNs() > deadline) return false;
    platformSleepNs(2000000);
  }
  return true;
}

// Waits up to `timeoutMs` for child `pid` to end, and reaps it; false when
// it has not ended by then.
bool reaped(pid_t pid, int64_t timeoutMs) {
  return within(timeoutMs, [&] {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    return done == pid || (done < 0 && errno != EINTR);
  });
}

class SharedDownloadProtocolTest : public ::testing::Test {
 protected:
  ~SharedDownloadProtocolTest() override {
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string versionDir() const { return dir_.at("cache/0.8.1"); }
  std::string claim() const { return versionDir() + "/.vantrel-download"; }
  std::string resultOf(const std::string& name) const { return dir_.at(name + ".result"); }
  std::string markerOf(const std::string& name) const { return dir_.at(name + ".downloaded"); }

  // A child that runs downloadShared with `download`, a stall limit of
  // `stallMs`, and standard error on `errFd` (the null device when < 0);
  // it writes "ok" or its error into its result file, and ends.
  pid_t start(const std::string& name, const std::function<Status()>& download, int64_t stallMs = 60000,
              int errFd = -1) {
    const std::string directory = versionDir();
    const std::string result = resultOf(name);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = errFd >= 0 ? errFd : ::open("/dev/null", O_WRONLY);
      ::dup2(err, STDERR_FILENO);
      sharedDownloadStallLimitMs = stallMs;
      // A file system that keeps no record locks answers every request for
      // one so.
      if (noRecordLocks_) {
        runtimeSetLockRecordLockCall = [](int, int, struct flock*) {
          errno = ENOLCK;
          return -1;
        };
      }
      const Status outcome = downloadShared(directory, true, download);
      writeFile(result, outcome ? "ok" : outcome.error().message());
      ::_exit(0);
    }
    children_.push_back(pid);
    named_[name] = pid;
    return pid;
  }

  // What the child last started as `name` wrote into its result file, once
  // it has ended (so the file is complete); "(no end)" when it does not end
  // within the bound.
  std::string outcome(const std::string& name) {
    const pid_t pid = named_.at(name);
    if (!reaped(pid, kBoundMs)) return "(no end)";
    std::erase(children_, pid);  // reaped: its PID may name another process now
    return exists(resultOf(name)) ? readFile(resultOf(name)) : "(no result)";
  }

  // A download that publishes the stand-in as the set.
  std::function<Status()> publishing(const std::string& name) const {
    return [this, name]() -> Status {
      writeFile(markerOf(name), "");
      writeFile(versionDir() + "/vantrel", readFile(VANTREL_TEST_STANDIN), 0755);
      return {};
    };
  }

  // A download that shows some progress and then hangs, as over a host
  // that stopped sending.
  static std::function<Status()> hanging() {
    return []() -> Status {
      if (progressObserver) progressObserver(10, 100);
      for (;;) ::pause();
    };
  }

  bool recordSays(const std::string& text) const { return readFile(claim()).find(text) != std::string::npos; }

  testing::ScopedTempDir dir_;
  std::vector<pid_t> children_;
  std::map<std::string, pid_t> named_;
  bool noRecordLocks_ = false;
};

TEST_F(SharedDownloadProtocolTest, AStalledDownloadIsTakenOverByExactlyOneWaiter) {
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  start("stalled", hanging());
  ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("bytes=10 total=100"); }));
  const std::vector<std::string> waiters = {"w0", "w1", "w2"};
  // The waiters' stall limit is short enough for the test, and long enough
  // that the one that took over is never itself taken for stalled by the
  // others on a loaded machine, where a process may wait its turn for
  // seconds (and under emulation its readiness check runs an emulated
  // program).
  const int64_t stallMs = VANTREL_TEST_EMULATED ? 20000 : 5000;
  for (const std::string& name : waiters) start(name, publishing(name), stallMs);
  int downloads = 0;
  for (const std::string& name : waiters) {
    EXPECT_EQ(outcome(name), "ok") << name;
    downloads += exists(markerOf(name));
  }
  EXPECT_EQ(downloads, 1);
  // The stalled downloader lives on, and has left the record to the one
  // that took over; the taker's end removed the claim file.
  EXPECT_EQ(::waitpid(children_.front(), nullptr, WNOHANG), 0);
  EXPECT_FALSE(exists(claim()));
}

TEST_F(SharedDownloadProtocolTest, ARecordMetHalfWrittenDuringATakeoverLeavesTheFirstRoleAlone) {
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  // The test is the downloader of a takeover (role 1) whose stalled first
  // downloader has gone since, and the waiter reads its record half-written.
  writeFile(claim(), "vantrel-download 1 role=1 state=downlo");
  const int taker = ::open(claim().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(taker, 0);
  struct flock role1 = roleLock(1);
  ASSERT_EQ(::fcntl(taker, F_OFD_SETLK, &role1), 0);
  start(
      "waiter",
      [this]() -> Status {
        // Whether the waiter's own claim holds role 0 while it downloads.
        const int probe = ::open(claim().c_str(), O_RDONLY | O_CLOEXEC);
        struct flock role0 = roleLock(0);
        const bool first = probe >= 0 && ::fcntl(probe, F_OFD_GETLK, &role0) == 0 && role0.l_type != F_UNLCK;
        writeFile(markerOf("waiter"), first ? "in role 0" : "alone");
        return {};
      },
      500);
  EXPECT_EQ(outcome("waiter"), "ok");
  EXPECT_EQ(readFile(markerOf("waiter")), "alone");
  ::close(taker);
}

// A launcher that checked the cache before a download published the set
// and claims after that download's end finds the set in place: it downloads
// nothing, and leaves no claim file behind, with or without record locks.
TEST_F(SharedDownloadProtocolTest, ALateLauncherThatFindsTheSetInPlaceLeavesNoClaimFile) {
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  writeFile(versionDir() + "/vantrel", readFile(VANTREL_TEST_STANDIN), 0755);
  for (const bool recordLocks : {true, false}) {
    SCOPED_TRACE(recordLocks ? "with record locks" : "without record locks");
    noRecordLocks_ = !recordLocks;
    const std::string name = recordLocks ? "late" : "late-without-locks";
    start(name, publishing(name));
    EXPECT_EQ(outcome(name), "ok");
    EXPECT_FALSE(exists(markerOf(name)));
    EXPECT_FALSE(exists(claim()));
  }
}

TEST_F(SharedDownloadProtocolTest, AFailedDownloadSendsEveryWaiterOnAtOnceNotOneAfterAnother) {
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  start("first", [&]() -> Status {
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return fail("the host refused");
  });
  ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("state=downloading"); }));
  // Each waiter's own download meets the same failure, but only once the
  // other waiter's has begun: waiters that queued behind each other would
  // time out here instead.
  const auto together = [this](const std::string& name, const std::string& peer) {
    return [this, name, peer]() -> Status {
      writeFile(markerOf(name), "");
      if (!awaitPath(markerOf(peer), kBoundMs)) return fail("queued behind " + peer);
      return fail("the host refused");
    };
  };
  // Both wait for the first download before it fails.
  for (const pid_t waiter : {start("a", together("a", "b")), start("b", together("b", "a"))}) {
    ASSERT_TRUE(within(kBoundMs, [&] { return holdsOpen(waiter, claim()); }));
  }
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  for (const std::string name : {"first", "a", "b"}) EXPECT_EQ(outcome(name), "the host refused") << name;
  EXPECT_FALSE(exists(claim()));
}

TEST_F(SharedDownloadProtocolTest, AWaiterOnATerminalSaysWhoseDownloadItIsAndDrawsItsProgress) {
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  const pid_t downloader = start("downloader", hanging());
  ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("bytes=10 total=100"); }));
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Read without blocking, so that the bound holds when the waiter shows
  // nothing.
  ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  start("waiter", publishing("waiter"), 60000, slave);
  ::close(slave);
  const std::string notice =
      "vantrel: waiting for the download by another vantrel (pid " + std::to_string(downloader) + ")...\r\n";
  std::string shown;
  ASSERT_TRUE(within(kBoundMs, [&] {
    char bytes[512];
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got > 0) shown.append(bytes, static_cast<size_t>(got));
    return shown.find("10 B / 100 B (10%)") != std::string::npos;
  })) << shown;
  EXPECT_EQ(shown.find(notice), 0u) << shown;
  EXPECT_EQ(shown.find(notice, 1), std::string::npos) << "the notice is given once";
  ::close(master);
}

TEST_F(SharedDownloadProtocolTest, APublishedBinaryReplacedBeforeAWaiterChecksItIsCheckedAsEver) {
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  // The test holds the runtime-set lock, so that the waiter's readiness
  // check comes after the binary has been replaced.
  auto lock = acquireRuntimeSetLock(versionDir());
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  HeldRuntimeSetLock held(std::move(*lock));
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  start("downloader", [&]() -> Status {
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    writeFile(versionDir() + "/vantrel", readFile(VANTREL_TEST_STANDIN), 0755);
    return {};
  });
  ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("state=downloading"); }));
  const pid_t waiter = start("waiter", publishing("waiter"));
  ASSERT_TRUE(within(kBoundMs, [&] { return holdsOpen(waiter, claim()); }));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_EQ(outcome("downloader"), "ok");
  // Another file, one that does not pass the candidate check, under the
  // published name.
  writeFile(dir_.at("unusable"), readFile(VANTREL_TEST_STANDIN_EXIT1), 0755);
  ASSERT_EQ(::rename(dir_.at("unusable").c_str(), (versionDir() + "/vantrel").c_str()), 0);
  ASSERT_TRUE(held.release().has_value());
  EXPECT_EQ(outcome("waiter"), "ok");
  EXPECT_TRUE(exists(markerOf("waiter"))) << "the replaced binary was taken unchecked";
  EXPECT_EQ(readFile(versionDir() + "/vantrel"), readFile(VANTREL_TEST_STANDIN));
}

TEST_F(SharedDownloadProtocolTest, WithoutRecordLocksTheMakerOfTheClaimDownloadsForTheOthers) {
  noRecordLocks_ = true;
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  start("maker", [&]() -> Status {
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return publishing("maker")();
  });
  ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("state=downloading"); }));
  std::vector<pid_t> waiters;
  for (const std::string name : {"w0", "w1"}) waiters.push_back(start(name, publishing(name)));
  for (const pid_t waiter : waiters) ASSERT_TRUE(within(kBoundMs, [&] { return holdsOpen(waiter, claim()); }));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  for (const std::string name : {"maker", "w0", "w1"}) EXPECT_EQ(outcome(name), "ok") << name;
  EXPECT_TRUE(exists(markerOf("maker")));
  EXPECT_FALSE(exists(markerOf("w0")));
  EXPECT_FALSE(exists(markerOf("w1")));
  EXPECT_FALSE(exists(claim()));
}

TEST_F(SharedDownloadProtocolTest, WithoutRecordLocksADeadDownloaderSendsEachWaiterOnAloneAndItsClaimGoes) {
  noRecordLocks_ = true;
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  const pid_t downloader = start("downloader", hanging());
  ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("bytes=10 total=100"); }));
  std::vector<pid_t> waiters;
  for (const std::string name : {"w0", "w1"}) waiters.push_back(start(name, publishing(name)));
  for (const pid_t waiter : waiters) ASSERT_TRUE(within(kBoundMs, [&] { return holdsOpen(waiter, claim()); }));
  // Killed, not yet reaped: its PID still answers, and it is dead all the same.
  ASSERT_EQ(::kill(downloader, SIGKILL), 0);
  int downloads = 0;
  for (const std::string name : {"w0", "w1"}) {
    EXPECT_EQ(outcome(name), "ok") << name;
    downloads += exists(markerOf(name));
  }
  // Each goes on alone; the second may find the first one's set in place.
  EXPECT_GE(downloads, 1);
  EXPECT_FALSE(exists(claim()));
}

// A claim file that a dead launcher left under its name, where no record
// lock tells that it is dead: neither a file it made and never wrote nor the
// end it wrote before it could remove the name holds up the next cold start
// for a stall limit, and the download that follows removes the file.
TEST_F(SharedDownloadProtocolTest, WithoutRecordLocksAClaimLeftByADeadLauncherHoldsUpNoColdStart) {
  noRecordLocks_ = true;
  ASSERT_TRUE(platformMkdirAll(versionDir(), 0755).has_value());
  const std::vector<std::pair<std::string, std::function<void()>>> leftovers = {
      {"a file made an hour ago and never written",
       [&] {
         writeFile(claim(), "");
         const struct timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, claim().c_str(), anHourAgo, 0), 0);
       }},
      {"the end of a download whose writer died before removing the name",
       [&] {
         int release[2];
         ASSERT_EQ(::pipe(release), 0);
         start("writer", [&]() -> Status {
           char byte;
           while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
           }
           return fail("the host refused");
         });
         ASSERT_TRUE(within(kBoundMs, [&] { return exists(claim()) && recordSays("state=downloading"); }));
         // A second name keeps the file, and its end, once the writer has
         // removed the first.
         const std::string kept = dir_.at("kept-claim");
         ASSERT_EQ(::link(claim().c_str(), kept.c_str()), 0);
         ASSERT_EQ(::write(release[1], "x", 1), 1);
         ASSERT_EQ(outcome("writer"), "the host refused");
         ::close(release[0]);
         ::close(release[1]);
         ASSERT_EQ(::rename(kept.c_str(), claim().c_str()), 0);
         ASSERT_TRUE(recordSays("state=failed"));
       }},
  };
  for (const auto& [what, leave] : leftovers) {
    SCOPED_TRACE(what);
    ::unlink(resultOf("waiter").c_str());
    ::unlink(markerOf("waiter").c_str());
    ::unlink((versionDir() + "/vantrel").c_str());
    ASSERT_NO_FATAL_FAILURE(leave());
    // A stall limit of twice the bound: a waiter held up for one would not
    // end within the bound.
    start("waiter", publishing("waiter"), 2 * kBoundMs);
    ASSERT_EQ(outcome("waiter"), "ok") << "held up by the leftover claim file";
    EXPECT_TRUE(exists(markerOf("waiter")));
    EXPECT_FALSE(exists(claim()));
  }
}

TEST(SharedDownloadNoticeTest, NamesTheDownloaderAndWhereItsPidBelongs) {
  struct Case {
    std::string scope;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {platformRuntimeSetLockPidScope(), "vantrel: waiting for the download by another vantrel (pid 42)...\n"},
      {"boot=another;pidns=1:2",
       "vantrel: waiting for the download by another vantrel (pid 42 in another PID namespace or boot)...\n"},
      {"", "vantrel: waiting for the download by another vantrel (pid 42 in another PID namespace or boot)...\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sharedDownloadNoticeLine(42, c.scope), c.expected) << c.scope;
}

}  // namespace
}  // namespace vantrel
