// The installed launcher with VANTREL_OFFLINE=1: a warm start and a mirror
// directory work as before; a start that would need the network fails with
// one line before any request, and the hosts it would have asked see none.
#include <gtest/gtest.h>

#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

// Neither the built-in host (behind the proxy) nor an https mirror may be
// asked for anything.
void expectNoRequest(SystemWorld& world, const ReleaseHost* mirror = nullptr) {
  EXPECT_EQ(world.host().connectionCount(), 0);
  EXPECT_EQ(world.proxy().tunnelCount(), 0);
  if (mirror != nullptr) {
    EXPECT_EQ(mirror->connectionCount(), 0);
  }
}

TEST(OfflineSystemTest, AWarmStartRunsAsBefore) {
  SystemWorld world;
  world.seedCache(VANTREL_TEST_STANDIN);
  const auto run = world.launch({"run"}, {"VANTREL_OFFLINE=1"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expectNoRequest(world);
}

TEST(OfflineSystemTest, AColdStartWithAMirrorDirectoryInstalls) {
  SystemWorld world;
  const auto run = world.launch({"run"}, {"VANTREL_OFFLINE=1", "VANTREL_RELEASE_MIRROR=" + world.releaseDir()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  expectNoRequest(world);
}

TEST(OfflineSystemTest, AColdStartThatNeedsTheNetworkFailsBeforeAnyRequest) {
  SystemWorld world;
  ReleaseHost mirror(ReleaseHost::Options{world.releaseDir(), world.dir().at("certs"), 0, "/mirror"});
  const std::string tail =
      "; run once with the network, or set VANTREL_RELEASE_MIRROR to a directory holding the release\n";
  const std::string needs =
      "vantrel: VANTREL_OFFLINE=1 forbids the download that the package cache needs: v0.8.1 "
      "for linux/" VANTREL_TEST_PROCESSOR_WORD " from ";
  const auto builtIn = world.launch({"run"}, {"VANTREL_OFFLINE=1"});
  EXPECT_EQ(builtIn.exitStatus, 1);
  EXPECT_EQ(builtIn.err, needs + "https://" VANTREL_TEST_RELEASE_HOST + releasePathPrefix + "/" + tail);
  const auto viaMirror =
      world.launch({"run"}, {"VANTREL_OFFLINE=1", "VANTREL_RELEASE_MIRROR=" + mirror.url("/mirror")});
  EXPECT_EQ(viaMirror.exitStatus, 1);
  EXPECT_EQ(viaMirror.err, needs + mirror.url("/mirror/") + tail);
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
  expectNoRequest(world, &mirror);
}

TEST(OfflineSystemTest, AnyOtherValueFailsEveryStartWithOneLine) {
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    SystemWorld world;
    if (warm) world.seedCache(VANTREL_TEST_STANDIN);
    const std::string before = treeListing(world.dir().at("cache"));
    const auto run = world.launch({"run"}, {"VANTREL_OFFLINE=yes"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vantrel: invalid VANTREL_OFFLINE: neither 0 nor 1: \"yes\"\n");
    EXPECT_EQ(treeListing(world.dir().at("cache")), before);
    expectNoRequest(world);
  }
}

}  // namespace
}  // namespace vantrel::testing
