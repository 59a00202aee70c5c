// One package cache shared by launchers in PID namespaces of their own, as
// containers of one kernel share a cache volume: a PID from one of them
// names another process, or none, in the others.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lock/runtime_lock.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kGone = "vantrel: debug: lock holder pid 1";

TEST(NamespaceTest, LauncherKilledAsPidOneWhileHoldingIsOvercomeAtOnceHereAndInASibling) {
  for (const bool fromSibling : {false, true}) {
    SCOPED_TRACE(fromSibling ? "the next launch in a sibling namespace" : "the next launch here");
    SystemWorld world;
    world.seedCache(VANTREL_TEST_STANDIN);
    // The candidate check of the cached binary, run under the lock, lasts
    // until the namespace is killed.
    const auto holderEnvironment = world.environment(
        world.tmpdir(),
        {"VANTREL_STANDIN_VERSION_SLEEP_MS=60000", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + world.versionDir()});
    auto holder = startLauncherAsPidOne({"run", "holder"}, holderEnvironment, "", "");
    if (!holder->started()) GTEST_SKIP() << holder->skipReason();
    const std::string lock = world.versionDir() + "/.vantrel-runtime.lock";
    ASSERT_TRUE(eventually([&] {
      auto owner = runtimeSetLockOwner(lock);
      return owner && owner->PID == 1;
    })) << "the launcher in the namespace never took the lock";
    holder->kill();

    // The trace says how the lock was judged: gone, at the first look.
    const auto environment = world.environment(world.tmpdir(), {"VANTREL_LOG=debug"});
    std::string out, err;
    int code = -1;
    if (fromSibling) {
      auto next = startLauncherAsPidOne({"run", "next"}, environment, world.dir().at("out"), world.dir().at("err"));
      ASSERT_TRUE(next->started()) << next->skipReason();
      code = next->wait();
      out = readFile(world.dir().at("out"));
      err = readFile(world.dir().at("err"));
    } else {
      const RunResult next = world.launch({"run", "next"}, {"VANTREL_LOG=debug"});
      code = next.exitStatus;
      out = next.out;
      err = next.err;
    }
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(out.find("[2] \"next\""), std::string::npos) << out;
    EXPECT_NE(err.find(kGone), std::string::npos) << err;
    EXPECT_NE(err.find("gone: record lock free"), std::string::npos) << err;
    EXPECT_EQ(err.find("taken as alive"), std::string::npos) << err;
  }
}

TEST(NamespaceTest, SiblingNamespacesStartingColdOnOneEmptyCacheBothHandOver) {
  SystemWorld world;
  const std::string expected = readFile(VANTREL_TEST_STANDIN);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(platformRemoveAll(world.dir().at("cache")).has_value());
    ASSERT_TRUE(platformMkdirAll(world.dir().at("cache"), 0755).has_value());
    std::vector<std::unique_ptr<PidNamespace>> launchers;
    for (int i = 0; i < 2; ++i) {
      const std::string tmpdir = world.dir().at("tmp-" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(platformMkdirAll(tmpdir, 0755).has_value());
      launchers.push_back(startLauncherAsPidOne({"run", "c" + std::to_string(i)}, world.environment(tmpdir),
                                                tmpdir + ".out", tmpdir + ".err"));
      if (!launchers.back()->started()) GTEST_SKIP() << launchers.back()->skipReason();
    }
    for (int i = 0; i < 2; ++i) {
      const std::string tmpdir = world.dir().at("tmp-" + std::to_string(round) + "-" + std::to_string(i));
      EXPECT_EQ(launchers[i]->wait(), 0) << readFile(tmpdir + ".err");
      EXPECT_NE(readFile(tmpdir + ".out").find("[2] \"c" + std::to_string(i) + "\""), std::string::npos);
      EXPECT_TRUE(entriesOf(tmpdir).empty());
    }
    EXPECT_EQ(readFile(world.cachedBinary()), expected);
    EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
  }
}

}  // namespace
}  // namespace vantrel::testing
