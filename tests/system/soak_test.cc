// Many launchers at once against one package cache while a third of them
// are killed at random moments: during the download, while publishing,
// while holding the lock, while a mutation child runs; every other kill goes
// to whichever launcher holds the lock just then (in the second test, every
// kill goes to the next holder). Half of the launchers run as PID 1 of a PID
// namespace of their own, as containers sharing a cache volume do, so that the lock's holder is often one whose PID
// means nothing to the others. Whatever is killed when, every survivor either ran the native tool or printed one clear
// error line, and the cache ends ready with nothing but the leftovers that killed runs are allowed to leave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

constexpr int kLaunchers = 32;
constexpr int kRounds = 6;

struct Totals {
  int launches = 0, kills = 0, holderKills = 0, inNamespaces = 0, handOvers = 0, mutations = 0;
  std::map<std::string, int> errors;
};

bool allowedLeftover(const std::string& name) {
  // Names that a killed run may leave in the version directory: stage files
  // and the transient names of the lock, each carrying a token of its own,
  // and the claim file of a shared download whose downloader was killed,
  // which the next download takes up again.
  if (name == ".vantrel-download") return true;
  for (const char* prefix : {".zelk-runtime-stage-", ".vantrel-runtime.lock.claim-", ".vantrel-runtime.lock.reclaimed-",
                             ".vantrel-runtime.lock.released-"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The PID namespace of process `pid` as the lock's record names it.
std::string pidNamespaceOf(pid_t pid) {
  struct stat ns {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns) != 0) return "";
  return std::to_string(ns.st_dev) + ":" + std::to_string(ns.st_ino);
}

// Which launchers the kills go to.
enum class Aim {
  mixed,    // every other kill to the holder of the lock at that moment, the rest at random
  holders,  // every kill to a holder of the lock, as soon as one holds it
};

void soak(Aim aim) {
  SystemWorld world;
  // A slow archive transfer keeps many launchers inside the download and
  // publication windows at once.
  ResponseRule slow;
  slow.chunkBytes = 8 << 10;
  slow.chunkIntervalMs = 10;
  world.host().setRule(SystemWorld::releasePath(releaseAssetName), slow);

  std::mt19937 random(20261220);
  Totals totals;
  bool namespaces = true;  // until one cannot be made here
  const std::string expectedBinary = readFile(VANTREL_TEST_STANDIN);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Alternate between an empty cache and one whose binary fails its check.
    ASSERT_TRUE(platformRemoveAll(world.dir().at("cache")).has_value());
    ASSERT_TRUE(platformMkdirAll(world.dir().at("cache"), 0755).has_value());
    if (round % 2 == 1) world.seedCache(VANTREL_TEST_STANDIN_EXIT1);

    struct Launcher {
      pid_t pid;  // as this test sees it
      bool killed = false;
      bool mutation;
      std::string tmpdir, out, err, target, id;
      std::shared_ptr<PidNamespace> container;  // the namespace it is PID 1 of, if any
      std::string pidNamespace;                 // that namespace, as a record names it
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
      if (i % 2 == 1 && namespaces) {
        l.container = startLauncherAsPidOne(args, env, l.out, l.err);
        if (!l.container->started()) {
          std::printf("soak: launchers stay in one PID namespace: %s\n", l.container->skipReason().c_str());
          namespaces = false;
        }
      }
      if (l.container && l.container->started()) {
        l.pid = l.container->init();
        l.pidNamespace = pidNamespaceOf(l.pid);
      } else {
        l.container.reset();
        l.pid = startLauncher(args, env, l.out, l.err);
      }
      launchers.push_back(l);
    }
    totals.launches += kLaunchers;

    // The launcher that holds the lock now, by its record: the PID as its
    // own namespace numbers it, and that namespace.
    const std::string lockPath = world.versionDir() + "/.vantrel-runtime.lock";
    const std::string ownNamespace = pidNamespaceOf(::getpid());
    auto lockHolder = [&]() -> int {
      auto owner = runtimeSetLockOwner(lockPath);
      if (!owner) return -1;
      const std::string scope = owner->Scope.value_or("");
      const size_t at = scope.find("pidns=");
      const std::string named = at == std::string::npos ? "" : scope.substr(at + 6, scope.find(';', at) - at - 6);
      for (int i = 0; i < kLaunchers; ++i) {
        const Launcher& l = launchers[i];
        if (l.killed) continue;
        if (l.container ? named == l.pidNamespace && owner->PID == 1
                        : (named.empty() || named == ownNamespace) && owner->PID == l.pid) {
          return i;
        }
      }
      return -1;
    };

    // Kill a third at random moments within the first second: every other
    // one the holder of the lock at that moment, if any, the rest at random.
    std::vector<int> order(kLaunchers);
    for (int i = 0; i < kLaunchers; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::pair<int64_t, int>> schedule;
    for (int k = 0; k < kLaunchers / 3; ++k) schedule.push_back({static_cast<int64_t>(random() % 1000), order[k]});
    std::sort(schedule.begin(), schedule.end());
    const int64_t start = platformMonotonicNs();
    for (size_t k = 0; k < schedule.size(); ++k) {
      // Aimed at holders, each kill goes to the next holder as soon as there
      // is one.
      if (aim == Aim::mixed) platformSleepNs(start + schedule[k].first * 1000000 - platformMonotonicNs());
      int index = schedule[k].second;
      if (aim == Aim::holders) {
        // A round in which none takes the lock within a second has no one
        // left to aim at.
        const int64_t deadline = platformMonotonicNs() + 1000000000;
        int holder = lockHolder();
        while (holder < 0 && platformMonotonicNs() < deadline) {
          platformSleepNs(200000);
          holder = lockHolder();
        }
        if (holder < 0) break;
        index = holder;
        ++totals.holderKills;
      } else if (k % 2 == 1) {
        if (const int holder = lockHolder(); holder >= 0) {
          index = holder;
          ++totals.holderKills;
        }
      }
      if (!launchers[index].killed && ::kill(launchers[index].pid, SIGKILL) == 0) launchers[index].killed = true;
    }

    for (Launcher& l : launchers) {
      int status = 0;
      if (l.container) {
        // The namespace's keeper passes its PID 1's end on as an exit code.
        const int end = l.container->wait();
        status = end >= 128 ? (end - 128) : (end << 8);
      } else {
        ASSERT_EQ(waitpid(l.pid, &status, 0), l.pid);
      }
      const bool diedOfKill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (l.killed && !diedOfKill) l.killed = false;  // it had ended before the signal
      if (l.killed) {
        ++totals.kills;
        continue;
      }
      if (l.container) ++totals.inNamespaces;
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

  std::printf(
      "soak: %d launches, %d killed (%d of them holding the lock), %d survivors in namespaces of their own, "
      "%d hand-overs, %d mutation runs, %d errors\n",
      totals.launches, totals.kills, totals.holderKills, totals.inNamespaces, totals.handOvers, totals.mutations, [&] {
        int n = 0;
        for (const auto& [m, c] : totals.errors) n += c;
        return n;
      }());
  for (const auto& [message, count] : totals.errors) std::printf("  %4d x %s\n", count, message.c_str());
  EXPECT_GT(totals.kills, 0);
  EXPECT_GT(totals.holderKills, 0);
  EXPECT_GT(totals.handOvers, 0);
  // Nothing but the holders is killed there: every survivor's error is a
  // lock that another launcher took from a live holder.
  if (aim == Aim::holders) {
    EXPECT_TRUE(totals.errors.empty());
  }
}

TEST(SoakTest, ThirtyTwoLaunchersUnderRandomKills) { soak(Aim::mixed); }

// Every kill goes to the launcher that holds the lock: each one leaves a
// dead holder's lock that the waiting launchers contend to reclaim at once,
// and no survivor may lose the lock it took meanwhile.
TEST(SoakTest, ThirtyTwoLaunchersWhoseHoldersAreKilled) { soak(Aim::holders); }

}  // namespace
}  // namespace vantrel::testing
