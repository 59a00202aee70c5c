/*
 * Runs the platform and child-process functions against the real system: files in a temporary
 * directory, real children under /bin/sh, and /proc for what a child sees of itself. Failures are
 * checked both by their full text and by their errno, since callers can rely on either. Some cases
 * change state of the whole test process, such as signal handlers, the signal mask or the standard
 * streams. Those save it first, run the child, put it back and check the results afterwards.
 */
#include "core/platform_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/process_unix.h"
#include "core/text.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

TEST(PlatformTest, ErrorsCarryOperationPathAndErrno) {
  ScopedTempDir dir;
  auto missing = platformLstat(dir.at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "lstat " + dir.at("missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ENOENT));

  testing::writeFile(dir.at("a"), "x");
  // O_EXCL turns the file that is already there into EEXIST instead of opening it.
  auto exists = platformOpen(dir.at("a"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().is(EEXIST));
  // A link has two paths, and the message names both, source first.
  auto linked = platformLink(dir.at("a"), dir.at("a"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "link " + dir.at("a") + " " + dir.at("a") + ": File exists");
}

TEST(PlatformTest, MkdirAllAndRemoveAll) {
  ScopedTempDir dir;
  ASSERT_TRUE(platformMkdirAll(dir.at("x/y/z"), 0755).has_value());
  ASSERT_TRUE(platformMkdirAll(dir.at("x/y/z/"), 0755).has_value());  // existing is fine
  testing::writeFile(dir.at("x/y/z/f"), "data");
  // A regular file as the last element is an error, though the name exists: success promises a
  // directory.
  ASSERT_TRUE(platformMkdirAll(dir.at("x/y/z/f"), 0755).error().is(ENOTDIR));
  ASSERT_EQ(::symlink("/", dir.at("x/link").c_str()), 0);  // must not be followed
  ASSERT_TRUE(platformRemoveAll(dir.at("x")).has_value());
  EXPECT_FALSE(testing::pathExists(dir.at("x")));
  EXPECT_TRUE(platformRemoveAll(dir.at("x")).has_value());  // missing is success
}

TEST(PlatformTest, MkdirTempUsesThePattern) {
  ScopedTempDir dir;
  auto first = platformMkdirTemp(dir.path(), "zelk-install-*", 0700);
  auto second = platformMkdirTemp(dir.path(), "zelk-install-*", 0700);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(dir.path() + "/zelk-install-"));
  // 0700 has no group or other bits that a usual umask could clear, so the mode can be compared
  // exactly.
  EXPECT_EQ(testing::fileMode(*first), 0700u);
}

TEST(PlatformTest, ReadDirNamesListsEveryEntryButDotAndDotDot) {
  ScopedTempDir dir;
  EXPECT_EQ(platformReadDirNames(dir.path()).value(), std::vector<std::string>{});
  std::set<std::string> made;
  for (int i = 0; i < 300; ++i) {  // more than one read of the directory stream
    const std::string name = "entry-" + std::to_string(i);
    testing::writeFile(dir.at(name), "");
    made.insert(name);
  }
  // A leading dot alone must not hide an entry, and this one is a directory, so both kinds are
  // covered.
  made.insert(".hidden");
  ASSERT_TRUE(platformMkdir(dir.at(".hidden"), 0755).has_value());
  auto names = platformReadDirNames(dir.path());
  ASSERT_TRUE(names.has_value());
  // The sizes are compared as well because the set below would hide a name that was listed twice.
  EXPECT_EQ(names->size(), made.size());
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), made);

  auto missing = platformReadDirNames(dir.at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.at("missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ENOENT));
}

TEST(PlatformTest, OpenDescriptorsAreTheOpenOnesInAscendingOrder) {
  ScopedTempDir dir;
  auto file = platformOpen(dir.at("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file.has_value());
  const std::vector<int> open = platformOpenDescriptors();
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
  EXPECT_NE(std::find(open.begin(), open.end(), file->fd()), open.end());
  // The listing's own descriptor is closed by the time the list is returned
  // and must not be in it.
  for (int fd : open) EXPECT_GE(::fcntl(fd, F_GETFD), 0) << fd;
  // The number is kept because the descriptor is closed before the second listing.
  const int closed = file->fd();
  ASSERT_TRUE(file->close().has_value());
  // A new descriptor gets the lowest free number, so the listing may itself use the one just
  // freed. Finding it here would mean that the listing reported its own descriptor.
  const std::vector<int> after = platformOpenDescriptors();
  EXPECT_EQ(std::find(after.begin(), after.end(), closed), after.end());
}

TEST(ProcessTest, ReportsExitStatusSignalAndTimeout) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.argv = {"/bin/sh", "-c", "exit 3"};
  auto exited = platformRunChild(command);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(describeChildExit(*exited), "exit status 3");

  // $$ is the shell's own process ID, so the direct child dies by the signal and the wait sees
  // that, not an exit status.
  command.argv = {"/bin/sh", "-c", "kill -9 $$"};
  auto killed = platformRunChild(command);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(describeChildExit(*killed), "signal: killed");

  command.argv = {"/bin/sh", "-c", "exec sleep 5"};
  // The limit is 100 million nanoseconds, 0.1 s, well below the sleep of 5 s. The exec makes the
  // sleep the direct child, with no shell in between.
  auto slow = platformRunChild(command, 100 * 1000000LL);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timedOut);

  command.program = "/nonexistent/tool";
  command.argv = {command.program};
  auto missing = platformRunChild(command);
  // A program that can't be started gives an error with the errno, not a child that exited with
  // some status.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ENOENT));
}

// The hexadecimal signal set of one "Sig...:" line of /proc/PID/status.
uint64_t signalSetLine(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":\t");
  // All bits set makes a missing line fail the test: SigBlk then differs from the expected two
  // bits, and SigIgn shows SIGTERM as ignored.
  if (at == std::string::npos) return ~0ULL;
  // The 2 skips the colon and the tab. strtoull stops by itself at the end of the line.
  return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

// The child starts as the caller was started: with its signal mask (the
// start itself blocks everything for a moment), ignored signals still
// ignored, and caught ones back at their defaults.
TEST(ProcessTest, TheChildStartsWithTheCallersMaskAndKeepsIgnoredSignalsIgnored) {
  ScopedTempDir dir;
  struct sigaction ignore = {}, handle = {}, savedUsr1, savedTerm;
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &savedUsr1), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &handle, &savedTerm), 0);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  // SIGTERM is both caught and blocked, so the child must inherit the block while losing the
  // handler.
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask), 0);

  ChildCommand command;
  command.program = "/bin/sh";
  // The argument after the script becomes $0, which hands over the output path without quoting it
  // into the script. The exec keeps the process, so /proc/self shows grep with the mask and
  // ignored signals that the shell was started with.
  command.argv = {"/bin/sh", "-c", "exec grep ^Sig /proc/self/status > \"$0\"", dir.at("status")};
  auto ran = platformRunChild(command);

  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);
  // Checked only now that the signals are restored: a failing ASSERT returns at once and would
  // leave them changed for later tests.
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_TRUE(childSucceeded(*ran)) << describeChildExit(*ran);
  const std::string status = testing::readFile(dir.at("status"));
  // Signal n is bit n - 1. With SIGUSR2 as 12 and SIGTERM as 15, as on x86 Linux, the mask is
  // 0x800 | 0x4000 = 0x4800. The equality also shows that no signal blocked during the start stays
  // blocked.
  EXPECT_EQ(signalSetLine(status, "SigBlk"), (1ULL << (SIGUSR2 - 1)) | (1ULL << (SIGTERM - 1))) << status;
  // Other signals may have been ignored from the outset, so just the two bits in question are
  // looked at.
  EXPECT_NE(signalSetLine(status, "SigIgn") & (1ULL << (SIGUSR1 - 1)), 0u) << status;
  EXPECT_EQ(signalSetLine(status, "SigIgn") & (1ULL << (SIGTERM - 1)), 0u) << status;
}

// The launcher may itself run with standard streams closed; the descriptors
// a start uses internally then land on 0..2 and must not get in the way of the
// child's own streams or of the report of a failed start.
TEST(ProcessTest, StartsAndStartErrorsWorkWithTheStandardStreamsClosed) {
  const int savedIn = ::dup(0), savedOut = ::dup(1);
  // Both copies must exist before 0 and 1 are closed, or the streams could not be put back.
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedOut, 0);
  ::close(0);
  ::close(1);
  ChildCommand command;
  command.input = command.output = ChildStream::nullDevice;
  command.program = "/bin/sh";
  // Inside $(...) $$ is still the outer shell, so readlink looks at the shell's streams and not at
  // its own, whose output is a pipe.
  command.argv = {"/bin/sh", "-c",
                  "for fd in 0 1; do test \"$(readlink /proc/$$/fd/$fd)\" = /dev/null || exit 1; done"};
  auto ran = platformRunChild(command);
  command.program = "/nonexistent/tool";
  command.argv = {command.program};
  // Run while 0 and 1 are still closed, so that the report of a failed start is tested under the
  // same condition.
  auto missing = platformRunChild(command);
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);

  // The results wait until the streams are back, as a failure is printed to standard output.
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(describeChildExit(*ran), "exit status 0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "start /nonexistent/tool: No such file or directory");
}

TEST(PlatformTest, AnEmptyVariableCountsAsUnset) {
  const struct {
    const char* value;
    const char* setting;
  } cases[] = {{nullptr, nullptr}, {"", nullptr}, {" ", " "}, {"/x", "/x"}};
  for (const auto& c : cases) {
    testing::ScopedEnvironment env("VANTREL_PLATFORM_TEST_SETTING", c.value);
    const char* setting = platformSetting("VANTREL_PLATFORM_TEST_SETTING");
    // "(unset)" stands for a null pointer on both sides, so that the two can be compared as
    // strings. A single blank counts as a value.
    EXPECT_EQ(setting != nullptr ? std::string(setting) : "(unset)", c.setting != nullptr ? c.setting : "(unset)")
        << (c.value != nullptr ? quote(c.value) : "unset");
  }
}

TEST(PlatformTest, SameInodeMeansTheSameFileByAnyName) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("file"), "x", 0600);
  testing::writeFile(dir.at("other"), "x", 0600);
  ASSERT_EQ(::link(dir.at("file").c_str(), dir.at("hardlink").c_str()), 0);
  const auto at = [&](const char* name) { return *platformLstat(dir.at(name)); };
  EXPECT_TRUE(at("file").sameInode(at("hardlink")));
  EXPECT_FALSE(at("file").sameInode(at("other")));
  // A default FileStatus describes no file and must match none, whichever side it is on.
  EXPECT_FALSE(FileStatus().sameInode(at("file")));
  EXPECT_FALSE(at("file").sameInode(FileStatus()));
}

TEST(PlatformTest, CreationUnderAFreshNameRetriesOnlyATakenName) {
  const Error taken("taken", EEXIST);
  const Error denied("denied", EACCES);
  const struct {
    const char* name;
    // A trailing 9 is a value that must not be reached: if it is returned, there was one call too
    // many.
    std::vector<Result<int>> outcomes;  // what each call of create() returns, in order
    int attempts;
    std::string result;  // the value, or the error's text
    size_t calls;
  } cases[] = {
      {"created at once", {7}, 3, "7", 1},
      {"a taken name, then a free one", {fail(taken), 8}, 3, "8", 2},
      {"every name taken", {fail(taken), fail(taken), fail(taken), 9}, 3, "taken", 3},
      {"another error ends it", {fail(denied), 9}, 3, "denied", 1},
  };
  for (const auto& c : cases) {
    size_t calls = 0;
    // Each call takes the next outcome, so calls ends up as the number of attempts made. With
    // three taken names and 3 attempts, the last EEXIST comes back and the 9 stays unread.
    const auto created = platformCreateUnderFreshName<int>(c.attempts, [&] { return c.outcomes[calls++]; });
    EXPECT_EQ(created ? std::to_string(*created) : created.error().message(), c.result) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace vantrel
