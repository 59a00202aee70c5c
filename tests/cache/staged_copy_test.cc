/*
 * Exercises turning a source file into a stage file inside a destination directory, by copying it
 * or by moving it, on real files in temporary directories. Most tests build a source, call
 * copyRuntimeStage or moveRuntimeStage, and then check the returned path, the bytes, the mode and
 * what the destination directory holds. The lease tests replace the lock's clock, so the time a
 * copy seems to take depends on how often the clock is read and not on the speed of the machine.
 * Failure tests check the error's cause and that nothing is left in the destination.
 */
#include "cache/staged_copy.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "cache_fixture.h"
#include "core/path.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

// A wall clock for the lock that moves on by `stepMs` each time it is read,
// so that a copy appears to take as long as the test wants.
struct SteppingClock {
  // The hook captures `this`, so the clock has to stay where it was built while the guard lives.
  // `now` is declared before `guard` and so has its value before the hook can be called. Each
  // reading adds the step first and returns the sum, which leaves `now` equal to the latest
  // reading handed out.
  explicit SteppingClock(int64_t stepMs)
      : guard(testing::replaceHook(runtimeSetLockElapsedClock, [this, stepMs]() { return now += stepMs; })) {}
  int64_t now = 1'700'000'000'000;
  testing::ScopedHook<std::function<int64_t()>> guard;
};

// Accepts the prefix followed by a decimal number without leading zeros: after the prefix, "0" and
// "17" pass, while "017" and "1a" fail.
bool stageNameIsWellFormed(const std::string& name) {
  const std::string_view prefix = runtimeStagePrefix;
  // A bare prefix has to be refused here, since the digit search below finds nothing wrong in an
  // empty string.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  const std::string digits = name.substr(prefix.size());
  if (digits.size() > 1 && digits[0] == '0') return false;
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST(StagedCopyTest, CopiesContentWithFinalModeWhateverTheUmask) {
  struct Case {
    const char* name;
    size_t size;
    bool executable;
    mode_t umask;
    mode_t mode;
  } cases[] = {
      {"empty binary", 0, true, 022, 0755},
      {"small file", 100, false, 022, 0644},
      {"binary under umask 077", 5000, true, 077, 0755},
      {"file under umask 0777", 5000, false, 0777, 0644},
      {"several buffers", runtimeStageBufferSize * 2 + 17, true, 0, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string content(c.size, '\0');
    // The second term makes neighbouring 4096-byte blocks differ: byte 0 is 0, while byte 4096 is
    // 28672 + 1, which is 1 after the cast. With i * 7 alone both would be 0, and a repeated or
    // swapped block would go unnoticed.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    // Mode 0600 matches neither expected mode, so a stage file that merely inherited the source's
    // mode fails the check.
    testing::writeFile(dir.at("source"), content, 0600);
    ASSERT_EQ(::mkdir(dir.at("dest").c_str(), 0755), 0);

    // The umask belongs to the whole process, so it is changed only around the copy and put back
    // before any ASSERT can leave the test. Under 077 a file created with 0755 would end up 0700,
    // so the expected mode can't come from creation alone.
    const mode_t saved = ::umask(c.umask);
    auto staged = copyRuntimeStage(dir.at("source"), dir.at("dest"), c.executable, {});
    ::umask(saved);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    EXPECT_EQ(dirName(*staged), dir.at("dest"));
    EXPECT_TRUE(stageNameIsWellFormed(baseName(*staged))) << *staged;
    EXPECT_EQ(testing::fileMode(*staged), c.mode);
    EXPECT_EQ(testing::readFile(*staged), content);
    // The stage file must be the only entry, which also rules out a leftover temporary file.
    EXPECT_EQ(testing::entryNames(dir.at("dest")), std::vector<std::string>{baseName(*staged)});
  }
}

TEST(StagedCopyTest, FollowsASymbolicLinkToTheSource) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("real"), "payload");
  ASSERT_EQ(::symlink(dir.at("real").c_str(), dir.at("link").c_str()), 0);
  auto staged = copyRuntimeStage(dir.at("link"), dir.path(), false, {});
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(testing::readFile(*staged), "payload");
}

// The kernel copies file to file where it can; these are the sources it
// cannot copy for us, which must come out just as complete.
TEST(StagedCopyTest, CopiesInFullWhatTheKernelCannotCopyFileToFile) {
  ScopedTempDir dir;
  // /proc reports its files as empty; only reading them gives their text.
  auto fromProc = copyRuntimeStage("/proc/version", dir.path(), false, {});
  ASSERT_TRUE(fromProc.has_value()) << fromProc.error().message();
  const std::string version = testing::readFile("/proc/version");
  // Without this, two empty strings would compare equal and the check below would prove nothing.
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(testing::readFile(*fromProc), version);

  // A source on another file system: /dev/shm is a tmpfs of its own.
  struct stat shm {
  }, here{};
  // The device numbers decide whether this really crosses file systems. The skip ends the test
  // here, after the /proc part has already been checked.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no /dev/shm on a file system other than " << dir.path();
  }
  std::string shmPath = "/dev/shm/vantrel-staged-copy-XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so shmPath holds the real path
  // afterwards. The descriptor is needed only to create the file.
  const int fd = ::mkstemp(shmPath.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string content(runtimeStageBufferSize * 2 + 5, '\0');
  // A cycle of 251 bytes doesn't line up with power-of-two blocks: byte 4096 is 80, not 0 again,
  // so a misplaced block shows.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  testing::writeFile(shmPath, content, 0600);
  auto fromTmpfs = copyRuntimeStage(shmPath, dir.path(), true, {});
  ::unlink(shmPath.c_str());
  ASSERT_TRUE(fromTmpfs.has_value()) << fromTmpfs.error().message();
  EXPECT_EQ(testing::readFile(*fromTmpfs), content);
}

TEST(StagedCopyTest, TwoCopiesGetDifferentStageFiles) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("source"), "x");
  auto first = copyRuntimeStage(dir.at("source"), dir.path(), true, {});
  auto second = copyRuntimeStage(dir.at("source"), dir.path(), true, {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(testing::stageNames(dir.path()).size(), 2u);
}

TEST(StagedCopyTest, RefreshesTheLeaseOncePerHeartbeatAtMostOnePassLate) {
  ScopedTempDir dir;
  const size_t passes = 9;
  testing::writeFile(dir.at("source"), std::string(runtimeStageBufferSize * passes, 'z'));
  const int64_t stepMs = 7000;
  SteppingClock clock(stepMs);
  // `now` has not been advanced yet, so the first reading will be one step later:
  // 1,700,000,007,000.
  const int64_t start = clock.now + stepMs;  // the copy's first reading
  std::vector<int64_t> refreshedAt;
  auto staged = copyRuntimeStage(dir.at("source"), dir.path(), true, [&]() -> Status {
    // Reads the field and not the hook, so recording the time doesn't move the clock on.
    refreshedAt.push_back(clock.now);
    return {};
  });
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  // Two refreshes are needed for the loop to measure a gap between refreshes, and not only the one
  // from the start.
  ASSERT_GE(refreshedAt.size(), 2u);
  int64_t previous = start;
  for (int64_t at : refreshedAt) {
    EXPECT_GE(at - previous, runtimeSetLockHeartbeatMs);
    // Refreshes are checked once per pass, and the pass after a refresh
    // starts counting from a fresh reading of the clock.
    EXPECT_LT(at - previous, runtimeSetLockHeartbeatMs + 2 * stepMs);
    // The next interval is counted from the reading after the refresh, one step past the recorded
    // time.
    previous = at + stepMs;
  }
}

TEST(StagedCopyTest, NeverRefreshesACopyShorterThanTheHeartbeat) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("source"), std::string(runtimeStageBufferSize * 4, 'z'));
  // Four buffers at one reading each advance the clock by half a heartbeat, which leaves room for
  // a few extra readings before a refresh would fall due.
  SteppingClock clock(runtimeSetLockHeartbeatMs / 8);
  int refreshes = 0;
  auto staged = copyRuntimeStage(dir.at("source"), dir.path(), true, [&]() -> Status {
    ++refreshes;
    return {};
  });
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(refreshes, 0);
}

TEST(StagedCopyTest, FailuresLeaveNoStageFileAndReturnTheCauseUnchanged) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("source"), std::string(runtimeStageBufferSize * 3, 'z'));
  ASSERT_EQ(::mkdir(dir.at("subdir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.at("dest").c_str(), 0755), 0);
  // One step is a whole heartbeat, so the second reading already makes the lease due, well within
  // a source of three buffers.
  SteppingClock clock(runtimeSetLockHeartbeatMs);
  const MaintainLease lostLease = []() -> Status { return fail(Error("lease lost", ENOLCK)); };

  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    MaintainLease lease;
    std::string message;
    int errnum;
  } cases[] = {
      {"lease fails when first due", dir.at("source"), dir.at("dest"), lostLease, "lease lost", ENOLCK},
      {"source is a directory",
       dir.at("subdir"),
       dir.at("dest"),
       {},
       "read " + dir.at("subdir") + ": Is a directory",
       EISDIR},
      {"source missing",
       dir.at("missing"),
       dir.at("dest"),
       {},
       "open " + dir.at("missing") + ": No such file or directory",
       ENOENT},
  };
  // The cases share one destination, so each must leave it empty for the next one's check to mean
  // anything. A directory can be opened for reading but not read, which is why its expected
  // message starts with "read" and the missing file's with "open".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = copyRuntimeStage(c.source, c.destination, true, c.lease);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message(), c.message);
    EXPECT_TRUE(staged.error().is(c.errnum));
    EXPECT_TRUE(testing::entryNames(dir.at("dest")).empty());
  }

  auto missingDestination = copyRuntimeStage(dir.at("source"), dir.at("nowhere"), true, {});
  ASSERT_FALSE(missingDestination.has_value());
  EXPECT_TRUE(missingDestination.error().is(ENOENT));
  // The missing directory must not have been created along the way.
  EXPECT_FALSE(testing::pathExists(dir.at("nowhere")));
}

TEST(StagedCopyTest, UnwritableDestinationFailsAtCreation) {
  // Root may write anywhere, so the copy runs as an unprivileged user.
  ScopedTempDir dir;
  testing::writeFile(dir.at("source"), "x", 0644);
  ASSERT_EQ(::mkdir(dir.at("dest").c_str(), 0755), 0);
  // Giving up root can't be undone, so it happens in a child process. Exit code 10 means the ids
  // could not be changed, 11 that the copy succeeded, and 12 that it failed with something other
  // than EACCES.
  const int status = testing::runInChild([&]() {
    // The group goes first, because after setuid the process may no longer be allowed to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    auto staged = copyRuntimeStage(dir.at("source"), dir.at("dest"), true, {});
    if (staged.has_value()) return 11;
    return staged.error().is(EACCES) ? 0 : 12;
  });
  EXPECT_EQ(testing::exitCodeOf(status), 0);
  EXPECT_TRUE(testing::entryNames(dir.at("dest")).empty());
}

// A source that its caller gives up becomes the stage file itself where it
// can: a regular file of one link on the destination's file system. Every
// other source is copied and stays as it was.
TEST(StagedCopyTest, MovesASourceGivenUpWhereARenameCanTakeIt) {
  struct stat shm {};
  // True says only that /dev/shm could be examined; whether it is a different file system is
  // settled by the device comparison after the loop.
  const bool otherFileSystem = ::stat("/dev/shm", &shm) == 0;
  const struct {
    const char* name;
    std::function<std::string(const ScopedTempDir& dir)> place;  // the source path; the file is dir/"file"
    bool moved;
  } cases[] = {
      {"a file of one link", [](const ScopedTempDir& dir) { return dir.at("file"); }, true},
      {"a file of two links",
       [](const ScopedTempDir& dir) {
         // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a
         // function that returns a string.
         EXPECT_EQ(::link(dir.at("file").c_str(), dir.at("other").c_str()), 0);
         return dir.at("file");
       },
       false},
      {"a symbolic link to the file",
       [](const ScopedTempDir& dir) {
         EXPECT_EQ(::symlink(dir.at("file").c_str(), dir.at("link").c_str()), 0);
         return dir.at("link");
       },
       false},
  };
  const std::string content = "payload of the candidate";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    testing::writeFile(dir.at("file"), content, 0600);
    ASSERT_EQ(::mkdir(dir.at("dest").c_str(), 0755), 0);
    struct stat before {};
    ASSERT_EQ(::stat(dir.at("file").c_str(), &before), 0);
    const std::string source = c.place(dir);
    // A rename keeps the source's 0600 and a new file is subject to this umask, so both ways have
    // to set 0755 explicitly.
    const mode_t saved = ::umask(077);
    auto staged = moveRuntimeStage(source, dir.at("dest"), true, {});
    ::umask(saved);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    EXPECT_EQ(testing::entryNames(dir.at("dest")), std::vector<std::string>{baseName(*staged)});
    EXPECT_TRUE(stageNameIsWellFormed(baseName(*staged))) << *staged;
    EXPECT_EQ(testing::readFile(*staged), content);
    EXPECT_EQ(testing::fileMode(*staged), 0755u);
    struct stat after {};
    ASSERT_EQ(::stat(staged->c_str(), &after), 0);
    // A rename keeps the inode, while a copy gets a new one because the original still occupies
    // its own. That tells a move from a copy with the same content.
    EXPECT_EQ(after.st_ino == before.st_ino, c.moved);
    EXPECT_EQ(testing::pathExists(source), !c.moved);
    if (!c.moved) {
      EXPECT_EQ(testing::readFile(source), content);
    }
  }

  // A source on another file system: /dev/shm is a tmpfs of its own.
  ScopedTempDir dir;
  struct stat here {};
  if (!otherFileSystem || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no /dev/shm on a file system other than " << dir.path();
  }
  std::string shmPath = "/dev/shm/vantrel-staged-move-XXXXXX";
  const int fd = ::mkstemp(shmPath.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  testing::writeFile(shmPath, content, 0600);
  auto staged = moveRuntimeStage(shmPath, dir.path(), false, {});
  // Recorded before the cleanup below, which would remove the file whether or not the move had
  // left it there.
  const bool stayed = testing::pathExists(shmPath);
  ::unlink(shmPath.c_str());
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(testing::readFile(*staged), content);
  EXPECT_EQ(testing::fileMode(*staged), 0644u);
  EXPECT_TRUE(stayed);
}

}  // namespace
}  // namespace vantrel
