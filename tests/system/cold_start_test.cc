// From an empty package cache to a hand-over, through the CONNECT proxy, as a
// user behind a proxy starts the launcher for the first time.
#include <gtest/gtest.h>

#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

TEST(ColdStartTest, DownloadsVerifiesPublishesAndHandsOverThenStartsWarm) {
  SystemWorld world;
  const std::string report = world.dir().at("report");
  const auto cold = world.launch({"run", "first"}, {"VANTREL_STANDIN_REPORT=" + report});
  ASSERT_EQ(cold.exitStatus, 0) << cold.err;
  EXPECT_EQ(cold.err, "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n");
  EXPECT_NE(cold.out.find("[1] \"run\"\n  [2] \"first\""), std::string::npos) << cold.out;
  // Nothing the download opened (connections, libcurl's own sockets) crossed
  // into the native tool.
  std::vector<std::string> fds;
  const std::string content = readFile(report);
  for (size_t at = content.find("\nfd "); at != std::string::npos; at = content.find("\nfd ", at + 1)) {
    fds.push_back(content.substr(at + 4, content.find('\n', at + 1) - at - 4));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  // The archive was fetched before the manifest, both through the proxy.
  const auto requests = world.host().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, SystemWorld::releasePath(releaseAssetName));
  EXPECT_EQ(requests[1].target, SystemWorld::releasePath("checksums.txt"));
  EXPECT_EQ(world.proxy().tunnelCount(), 2);
  EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
  EXPECT_EQ(fileMode(world.cachedBinary()), 0755u);
  EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());

  const auto warm = world.launch({"run", "second"});
  ASSERT_EQ(warm.exitStatus, 0) << warm.err;
  EXPECT_EQ(warm.err, "");
  EXPECT_EQ(world.host().totalRequests(), 2);  // nothing fetched again
}

TEST(ColdStartTest, AnUnusableCachedBinaryIsReplaced) {
  SystemWorld world;
  world.seedCache(VANTREL_TEST_STANDIN_EXIT1);
  const auto run = world.launch({"run"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
}

}  // namespace
}  // namespace vantrel::testing
