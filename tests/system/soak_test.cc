// Many launchers at once against one package cache while a random third of
// them are killed at random moments: during the download, while publishing,
// while holding the lock, while a mutation child runs. Whatever is killed
// when, every survivor either ran the native tool or printed one clear error
// line, and the cache ends ready with nothing but the leftovers that killed
// runs are allowed to leave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "core/platform_unix.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

constexpr int kLaunchers = 32;
constexpr int kRounds = 6;

struct Totals {
  int launches = 0, kills = 0, handOvers = 0, mutations = 0;
  std::map<std::string, int> errors;
};

bool allowedLeftover(const std::string& name) {
  // Names that a killed run may leave in the version directory: stage files
  // and the transient names of the lock, each carrying a token of its own.
  for (const char* prefix : {".zelk-runtime-stage-", ".vantrel-runtime.lock.claim-", ".vantrel-runtime.lock.reclaimed-",
                             ".vantrel-runtime.lock.released-"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

TEST(SoakTest, ThirtyTwoLaunchersUnderRandomKills) {
  SystemWorld world;
  // A slow archive transfer keeps many launchers inside the download and
  // publication windows at once.
  ResponseRule slow;
  slow.chunkBytes = 8 << 10;
  slow.chunkIntervalMs = 10;
  world.host().setRule(SystemWorld::releasePath(releaseAssetName), slow);

  std::mt19937 random(20261220);
  Totals totals;
  const std::string expectedBinary = readFile(VANTREL_TEST_STANDIN);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Alternate between an empty cache and one whose binary fails its check.
    ASSERT_TRUE(platformRemoveAll(world.dir().at("cache")).has_value());
    ASSERT_TRUE(platformMkdirAll(world.dir().at("cache"), 0755).has_value());
    if (round % 2 == 1) world.seedCache(VANTREL_TEST_STANDIN_EXIT1);

    struct Launcher {
      pid_t pid;
      bool killed = false;
      bool mutation;
      std::string tmpdir, out, err, target, id;
    };
    std::vector<Launcher> launchers;
    const std::string roundDir = world.dir().at("round-" + std::to_string(round));
    for (int i = 0; i < kLaunchers; ++i) {
      Launcher l;
      l.id = std::to_string(round) + "-" + std::to_string(i);
      l.tmpdir = roundDir + "/tmp-" + std::to_string(i);
      ASSERT_TRUE(platformMkdirAll(l.tmpdir, 0755).has_value());
      l.out = roundDir + "/out-" + std::to_string(i);
      l.err = roundDir + "/err-" + std::to_string(i);
      l.mutation = i % 4 == 3;
      l.target = roundDir + "/target-" + std::to_string(i);
      std::vector<std::string> args =
          l.mutation ? std::vector<std::string>{"install", "--dir", l.target} : std::vector<std::string>{"run", l.id};
      // Mutation children linger a little so that some are killed mid-run.
      const auto env = world.environment(l.tmpdir, {"VANTREL_STANDIN_SLEEP_MS=" + std::to_string(random() % 200)});
      l.pid = startLauncher(args, env, l.out, l.err);
      launchers.push_back(l);
    }
    totals.launches += kLaunchers;

    // Kill a random third at random moments within the first second.
    std::vector<int> order(kLaunchers);
    for (int i = 0; i < kLaunchers; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::pair<int64_t, int>> schedule;
    for (int k = 0; k < kLaunchers / 3; ++k) schedule.push_back({static_cast<int64_t>(random() % 1000), order[k]});
    std::sort(schedule.begin(), schedule.end());
    const int64_t start = platformMonotonicNs();
    for (const auto& [atMs, index] : schedule) {
      const int64_t wait = start + atMs * 1000000 - platformMonotonicNs();
      platformSleepNs(wait);
      if (::kill(launchers[index].pid, SIGKILL) == 0) launchers[index].killed = true;
    }

    for (Launcher& l : launchers) {
      int status = 0;
      ASSERT_EQ(waitpid(l.pid, &status, 0), l.pid);
      const bool diedOfKill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (l.killed && !diedOfKill) l.killed = false;  // it had ended before the signal
      if (l.killed) {
        ++totals.kills;
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status)) << l.id;
      const std::string out = readFile(l.out), err = readFile(l.err);
      // A survivor leaves nothing in its temporary directory.
      EXPECT_TRUE(entriesOf(l.tmpdir).empty()) << l.id;
      const int code = WEXITSTATUS(status);
      if (code == 0) {
        if (l.mutation) {
          ++totals.mutations;
          EXPECT_TRUE(pathExists(l.target + "/vantrel-standin-installed")) << l.id;
        } else {
          ++totals.handOvers;
          EXPECT_NE(out.find("[2] \"" + l.id + "\""), std::string::npos) << l.id << ": " << out;
        }
        continue;
      }
      EXPECT_EQ(code, 1) << l.id << ": " << err;
      // One clear error line, possibly after the download's progress line.
      std::string line = err;
      const std::string progress = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";
      if (line.starts_with(progress)) line = line.substr(progress.size());
      EXPECT_TRUE(line.starts_with("vantrel: ") && line.find('\n') == line.size() - 1) << l.id << ": " << err;
      ++totals.errors[line.substr(0, line.size() - 1)];
    }

    // A final launch finds the set ready (or makes it so) and hands over.
    const auto final = world.launch({"run", "final"});
    ASSERT_EQ(final.exitStatus, 0) << final.err;
    EXPECT_NE(final.out.find("[2] \"final\""), std::string::npos);
    EXPECT_EQ(readFile(world.cachedBinary()), expectedBinary);
    EXPECT_EQ(fileMode(world.cachedBinary()), 0755u);
    for (const std::string& name : entriesOf(world.versionDir())) {
      EXPECT_TRUE(name == "vantrel" || allowedLeftover(name)) << "unexpected entry " << name;
      EXPECT_FALSE(name.starts_with(".zelk-runtime-backup-")) << "a backup transaction remains";
    }
  }

  std::printf("soak: %d launches, %d killed, %d hand-overs, %d mutation runs, %d errors\n", totals.launches,
              totals.kills, totals.handOvers, totals.mutations, [&] {
                int n = 0;
                for (const auto& [m, c] : totals.errors) n += c;
                return n;
              }());
  for (const auto& [message, count] : totals.errors) std::printf("  %4d x %s\n", count, message.c_str());
  EXPECT_GT(totals.kills, 0);
  EXPECT_GT(totals.handOvers, 0);
}

}  // namespace
}  // namespace vantrel::testing
