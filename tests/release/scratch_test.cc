// Leftover scratch directories of killed downloads: a download removes this
// user's own that are more than a day old, and nothing else.
#include "release/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform_unix.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

constexpr int64_t kHourMs = 60 * 60 * 1000;

void setModified(const std::string& path, int64_t ms) {
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ScratchNameTest, OnlyThePatternsOwnNamesCount) {
  const struct {
    const char* name;
    bool scratch;
  } cases[] = {
      {"zelk-install-abc123xyz0", true},
      {"zelk-install-a", true},
      {"zelk-install-", false},
      {"zelk-install-ABC", false},
      {"zelk-install-ab.c", false},
      {"zelk-install-ab/c", false},
      {"zelk-installabc", false},
      {"xzelk-install-abc", false},
      {"vantrel-mutation-abc", false},
      {"zelk-install-abc ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isScratchDirectoryName(c.name), c.scratch) << '"' << c.name << '"';
}

TEST(StaleScratchTest, RemovesOwnOldScratchDirectoriesAndNothingElse) {
  ScopedTempDir tmp;
  ScopedTempDir elsewhere;
  const int64_t now = platformWallClockMs();
  const int64_t old = now - 25 * kHourMs;
  enum Kind { directory, file, symlink };
  const struct {
    const char* name;
    Kind kind;
    int64_t modified;
    bool removed;
  } cases[] = {
      {"zelk-install-killedrun01", directory, old, true},
      {"zelk-install-a", directory, now - 24 * kHourMs - 60000, true},
      {"zelk-install-running0001", directory, now - kHourMs, false},
      {"zelk-install-justunder01", directory, now - 24 * kHourMs + 60000, false},
      {"zelk-install-regularfile", file, old, false},
      {"zelk-install-linkedaway1", symlink, old, false},
      {"zelk-install-", directory, old, false},
      {"zelk-install-UPPER", directory, old, false},
      {"zelk-install-with.dot", directory, old, false},
      {"vantrel-mutation-abcdef", directory, old, false},
      {"someone-elses-zelk-install-x", directory, old, false},
  };
  // What a symbolic link leads to is never touched, however old.
  const std::string victim = elsewhere.at("victim");
  ASSERT_TRUE(platformMkdir(victim, 0700).has_value());
  testing::writeFile(victim + "/keep", "keep");
  setModified(victim, old);
  for (const auto& c : cases) {
    const std::string path = tmp.at(c.name);
    if (c.kind == directory) {
      ASSERT_TRUE(platformMkdir(path, 0700).has_value());
      // A killed download leaves its archive, and possibly more, inside.
      testing::writeFile(path + "/zelk.tar.gz", "partial");
      ASSERT_TRUE(platformMkdir(path + "/nested", 0700).has_value());
    } else if (c.kind == file) {
      testing::writeFile(path, "a file");
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    setModified(path, c.modified);
  }

  removeStaleScratchDirectories(tmp.path(), now);

  for (const auto& c : cases) EXPECT_EQ(!testing::pathExists(tmp.at(c.name)), c.removed) << c.name;
  EXPECT_EQ(testing::readFile(victim + "/keep"), "keep");
}

TEST(StaleScratchTest, LeavesAnotherUsersDirectory) {
  ScopedTempDir tmp;
  const std::string foreign = tmp.at("zelk-install-foreign01");
  ASSERT_TRUE(platformMkdir(foreign, 0700).has_value());
  if (::chown(foreign.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
  const int64_t now = platformWallClockMs();
  setModified(foreign, now - 48 * kHourMs);
  removeStaleScratchDirectories(tmp.path(), now);
  EXPECT_TRUE(testing::pathExists(foreign));
}

TEST(StaleScratchTest, AMissingTemporaryDirectoryIsNoError) {
  ScopedTempDir tmp;
  removeStaleScratchDirectories(tmp.at("missing"), platformWallClockMs());
  EXPECT_FALSE(testing::pathExists(tmp.at("missing")));
}

}  // namespace
}  // namespace vantrel
