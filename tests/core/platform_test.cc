#include "core/platform_unix.h"

#include <gtest/gtest.h>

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
