// Old version directories as a user meets them: the cold start after an
// upgrade removes what no launcher has used for 30 days, a warm start looks
// at nothing, VANTREL_KEEP_OLD_VERSIONS keeps everything, and a cache folder
// shared with other programs loses nothing of theirs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "core/platform_unix.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
const std::string kDownloading = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

// Sets the modification time of `path` (not of a link's target) to `days`
// days before now.
void ageBy(const std::string& path, int64_t days) {
  const int64_t whenMs = platformWallClockMs() - days * kDayMs;
  const timespec when{static_cast<time_t>(whenMs / 1000), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A version directory as an earlier launcher left it, last used `days` ago.
void oldVersion(const std::string& path, int64_t days) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  writeFile(path + "/vantrel", readFile(VANTREL_TEST_STANDIN), 0755);
  ageBy(path, days);
}

TEST(OldVersionsSystemTest, TheColdStartRemovesWhatWentUnusedAndAWarmStartLooksAtNothing) {
  SystemWorld world;
  const std::string cache = world.dir().at("cache");
  oldVersion(cache + "/0.7.0", 31);
  oldVersion(cache + "/0.7.9", 29);

  const auto cold = world.launch({"run", "cold"});
  ASSERT_EQ(cold.exitStatus, 0) << cold.err;
  EXPECT_EQ(cold.err, kDownloading);
  EXPECT_NE(cold.out.find("\"cold\""), std::string::npos) << cold.out;
  std::vector<std::string> left = entriesOf(cache);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.7.9", "0.8.1"}));

  oldVersion(cache + "/0.6.0", 31);
  const std::string before = treeListing(cache);
  const auto warm = world.launch({"run", "warm"});
  ASSERT_EQ(warm.exitStatus, 0) << warm.err;
  EXPECT_EQ(warm.err, "");
  EXPECT_EQ(treeListing(cache), before);
}

TEST(OldVersionsSystemTest, KeepOldVersionsKeepsThemAndAnyOtherValueFailsBeforeAnythingChanges) {
  enum Outcome { keep, remove, refuse };
  const struct {
    const char* value;
    Outcome outcome;
  } cases[] = {
      {"1", keep}, {"0", remove}, {"", remove}, {"yes", refuse}, {"true", refuse}, {" 1", refuse}, {"01", refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VANTREL_KEEP_OLD_VERSIONS=") + c.value);
    SystemWorld world;
    const std::string cache = world.dir().at("cache");
    oldVersion(cache + "/0.7.0", 31);
    const std::string setting = std::string("VANTREL_KEEP_OLD_VERSIONS=") + c.value;
    const std::string refusal =
        std::string("vantrel: invalid VANTREL_KEEP_OLD_VERSIONS: neither 0 nor 1: \"") + c.value + "\"\n";

    const std::string before = treeListing(cache);
    const auto cold = world.launch({"run"}, {setting});
    if (c.outcome == refuse) {
      EXPECT_EQ(cold.exitStatus, 1);
      EXPECT_EQ(cold.err, refusal);
      EXPECT_EQ(treeListing(cache), before);
      EXPECT_EQ(world.host().totalRequests(), 0);
      // A warm start refuses it just the same.
      world.seedCache(VANTREL_TEST_STANDIN);
      const std::string seeded = treeListing(cache);
      const auto warm = world.launch({"run"}, {setting});
      EXPECT_EQ(warm.exitStatus, 1);
      EXPECT_EQ(warm.err, refusal);
      EXPECT_EQ(treeListing(cache), seeded);
      continue;
    }
    ASSERT_EQ(cold.exitStatus, 0) << cold.err;
    EXPECT_EQ(cold.err, kDownloading);
    EXPECT_EQ(pathExists(cache + "/0.7.0"), c.outcome == keep);
  }
}

TEST(OldVersionsSystemTest, ACacheInAFolderOfOtherProgramsLosesNothingOfTheirs) {
  SystemWorld world;
  const std::string shared = world.dir().at("home/.cache");
  const std::string elsewhere = world.dir().at("home/elsewhere");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  writeFile(elsewhere + "/vantrel", "not ours to remove", 0755);
  ageBy(elsewhere, 400);
  const std::function<void()> theirs[] = {
      [&] {
        ASSERT_EQ(::mkdir((shared + "/fontconfig").c_str(), 0755), 0);
        writeFile(shared + "/fontconfig/cache-1", "fonts");
        ageBy(shared + "/fontconfig", 400);
      },
      [&] {
        ASSERT_EQ(::mkdir((shared + "/1.0").c_str(), 0755), 0);
        writeFile(shared + "/1.0/data.bin", "a program's own data");
        ageBy(shared + "/1.0", 400);
      },
      [&] {
        ASSERT_EQ(::mkdir((shared + "/1.1").c_str(), 0755), 0);
        writeFile(shared + "/1.1/vantrel", "a program's own binary", 0755);
        writeFile(shared + "/1.1/settings", "and its settings");
        ageBy(shared + "/1.1", 400);
      },
      [&] {
        ASSERT_EQ(::mkdir((shared + "/2.0").c_str(), 0755), 0);
        ageBy(shared + "/2.0", 400);
      },
      [&] {
        ASSERT_EQ(::symlink(elsewhere.c_str(), (shared + "/3.0").c_str()), 0);
        ageBy(shared + "/3.0", 400);
      },
      [&] {
        writeFile(shared + "/4.0", "a file");
        ageBy(shared + "/4.0", 400);
      },
      [&] {
        ASSERT_EQ(::mkdir((shared + "/.vantrel-removing-data").c_str(), 0755), 0);
        writeFile(shared + "/.vantrel-removing-data/vantrel", "looks like ours, named unlike ours", 0755);
        ageBy(shared + "/.vantrel-removing-data", 400);
      },
  };
  for (const auto& make : theirs) make();
  const std::string before = treeListing(shared);
  const std::string target = treeListing(elsewhere);
  // One of ours among them, to show the clean-up ran.
  oldVersion(shared + "/0.7.0", 31);

  const auto cold = world.launch({"run"}, {"ZELK_CACHE_DIR=" + shared});
  ASSERT_EQ(cold.exitStatus, 0) << cold.err;
  EXPECT_EQ(cold.err, kDownloading);
  EXPECT_FALSE(pathExists(shared + "/0.7.0"));
  ASSERT_TRUE(pathExists(shared + "/0.8.1/vantrel"));
  std::string after = treeListing(shared);
  std::string withoutOurs;
  for (size_t at = 0; at < after.size();) {
    const size_t end = after.find('\n', at) + 1;
    if (!after.substr(at, end - at).starts_with("0.8.1")) withoutOurs += after.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(withoutOurs, before);
  EXPECT_EQ(treeListing(elsewhere), target);
}

// A version-named mount point (here a read-only bind mount) is another
// file system's business: the clean-up keeps it without a word, on this
// cold start and every later one.
TEST(OldVersionsSystemTest, AnOldVersionOnAMountPointStaysWithoutAWarningAndTheToolRuns) {
  SystemWorld world;
  const std::string old = world.dir().at("cache/0.7.0");
  oldVersion(old, 31);
  if (const std::string why = testing::mountsCannotBeToldAt(old); !why.empty()) GTEST_SKIP() << why;
  const std::string before = treeListing(old);
  const auto run = testing::runWithReadOnlyDirectory(old, [&]() {
    const auto cold = world.launch({"run", "anyway"});
    return "exit " + std::to_string(cold.exitStatus) + "\n" + cold.err + cold.out;
  });
  if (!run.ran) GTEST_SKIP() << run.reason;
  EXPECT_TRUE(run.answer.starts_with("exit 0\n" + kDownloading + "vantrel stand-in: started")) << run.answer;
  EXPECT_EQ(run.answer.find("warning"), std::string::npos) << run.answer;
  EXPECT_EQ(treeListing(old), before);
}

}  // namespace
}  // namespace vantrel::testing
