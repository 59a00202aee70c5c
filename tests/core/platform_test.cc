#include "core/platform_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/process_unix.h"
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
  auto exists = platformOpen(dir.at("a"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().is(EEXIST));
  auto linked = platformLink(dir.at("a"), dir.at("a"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "link " + dir.at("a") + " " + dir.at("a") + ": File exists");
}

TEST(PlatformTest, MkdirAllAndRemoveAll) {
  ScopedTempDir dir;
  ASSERT_TRUE(platformMkdirAll(dir.at("x/y/z"), 0755).has_value());
  ASSERT_TRUE(platformMkdirAll(dir.at("x/y/z/"), 0755).has_value());  // existing is fine
  testing::writeFile(dir.at("x/y/z/f"), "data");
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
  made.insert(".hidden");
  ASSERT_TRUE(platformMkdir(dir.at(".hidden"), 0755).has_value());
  auto names = platformReadDirNames(dir.path());
  ASSERT_TRUE(names.has_value());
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
  const int closed = file->fd();
  ASSERT_TRUE(file->close().has_value());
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

  command.argv = {"/bin/sh", "-c", "kill -9 $$"};
  auto killed = platformRunChild(command);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(describeChildExit(*killed), "signal: killed");

  command.argv = {"/bin/sh", "-c", "exec sleep 5"};
  auto slow = platformRunChild(command, 100 * 1000000LL);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timedOut);

  command.program = "/nonexistent/tool";
  command.argv = {command.program};
  auto missing = platformRunChild(command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ENOENT));
}

}  // namespace
}  // namespace vantrel
