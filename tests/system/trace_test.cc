// The installed launcher with VANTREL_LOG=debug: each kind of run tells its
// decisive steps, the run itself is the same one without the trace (result,
// output and every other line byte for byte), and no secret reaches it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

constexpr char kTracePrefix[] = "vantrel: debug: ";

struct Split {
  std::string trace;  // the trace lines
  std::string rest;   // every other line, in order
};

Split splitTrace(const std::string& err) {
  Split split;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    (line.starts_with(kTracePrefix) ? split.trace : split.rest) += line + "\n";
  }
  return split;
}

// True once `pid` has an inotify descriptor: the lock's waiter sets one up
// only when it has found the lock busy.
bool waitsForTheLock(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto names = platformReadDirNames(fds);
  if (!names) return false;
  for (const std::string& name : *names) {
    char target[256];
    const ssize_t n = ::readlink((fds + "/" + name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:inotify") return true;
  }
  return false;
}

// A launcher run against a lock that this process holds until the launcher
// waits for it.
RunResult runAgainstAHeldLock(SystemWorld& world, const std::vector<std::string>& extra) {
  ::mkdir(world.versionDir().c_str(), 0755);
  auto held = acquireRuntimeSetLock(world.versionDir());
  EXPECT_TRUE(held) << held.error().message();
  const std::string out = world.dir().at("held.out");
  const std::string err = world.dir().at("held.err");
  const pid_t pid = startLauncher({"run"}, world.environment(world.tmpdir(), extra), out, err);
  EXPECT_TRUE(eventually([&] { return waitsForTheLock(pid); })) << "the launcher never waited for the lock";
  if (held) {
    EXPECT_TRUE(releaseRuntimeSetLock(&*held));
  }
  RunResult run;
  const auto status = waitEnded(pid, 60000);
  run.exitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

// A lock left by a holder that has died: a child takes it and exits.
void leaveADeadHoldersLock(SystemWorld& world) {
  ::mkdir(world.versionDir().c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = acquireRuntimeSetLock(world.versionDir());
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct TraceRow {
  const char* name;
  /// Brings the world to the row's start (called before each of the two
  /// runs) and returns the run's extra environment.
  std::function<std::vector<std::string>(SystemWorld&)> prepare;
  std::vector<std::string> decisive;  // each in some trace line
  bool heldLock = false;
};

TEST(TraceSystemTest, EachRunTellsItsDecisionsAndRunsAsWithoutTheTrace) {
  const auto cold = [](SystemWorld& world) {
    ignoreError(platformRemoveAll(world.versionDir()));
    return std::vector<std::string>{};
  };
  const auto warm = [](SystemWorld& world) {
    world.seedCache(VANTREL_TEST_STANDIN);
    return std::vector<std::string>{};
  };
  const TraceRow rows[] = {
      {"warm",
       warm,
       {"cache directory ", " holds vantrel", "claimed and linked at attempt 1", "candidate check ",
        "the runtime set is ready", "hand-over: execve ", "phases: readiness check "}},
      {"cold through the proxy",
       cold,
       {"is empty", "release source: the built-in release host",
        "through proxy http://127.0.0.1:", "trusted certificates: SSL_CERT_FILE ", " 200, ", "SHA-256 expected ",
        "extracted 1 of ", "publication: installed and checked", "phases: readiness check "}},
      {"cold through an https mirror",
       [&](SystemWorld& world) {
         cold(world);
         return std::vector<std::string>{
             "VANTREL_RELEASE_MIRROR=https://github.com/Brevicor/vantrel/releases/"
             "download/v0.8.1"};
       },
       {"release source: VANTREL_RELEASE_MIRROR https://github.com/", "checksums.txt through proxy"}},
      {"cold through a directory mirror",
       [&](SystemWorld& world) {
         cold(world);
         return std::vector<std::string>{"VANTREL_RELEASE_MIRROR=" + world.releaseDir()};
       },
       {"release source: VANTREL_RELEASE_MIRROR directory ", "SHA-256 expected ", "extracted 1 of "}},
      {"a retried failure",
       [&](SystemWorld& world) {
         cold(world);
         ResponseRule unavailable;
         unavailable.status = 503;
         world.host().queueRule(SystemWorld::releasePath(releaseAssetName), unavailable);
         return std::vector<std::string>{};
       },
       {" 503, ", "attempt 1 failed"}},
      {"a reclaimed dead holder",
       [&](SystemWorld& world) {
         warm(world);
         leaveADeadHoldersLock(world);
         return std::vector<std::string>{};
       },
       {"link refused at attempt 1, holder pid ", "holder reclaimed or gone", "claimed and linked at attempt 2"}},
      {"a lock wait", warm, {"not reclaimed; waiting up to ", "the runtime set is ready"}, true},
  };
  for (const TraceRow& row : rows) {
    SystemWorld world;
    RunResult runs[2];
    for (int traced = 0; traced < 2; ++traced) {
      auto extra = row.prepare(world);
      if (traced == 1) extra.push_back("VANTREL_LOG=debug");
      runs[traced] = row.heldLock ? runAgainstAHeldLock(world, extra) : world.launch({"run"}, extra);
    }
    const Split plain = splitTrace(runs[0].err);
    const Split traced = splitTrace(runs[1].err);
    EXPECT_EQ(plain.trace, "") << row.name;
    EXPECT_EQ(runs[1].exitStatus, runs[0].exitStatus) << row.name;
    EXPECT_EQ(runs[0].exitStatus, 0) << row.name << ": " << runs[0].err;
    EXPECT_EQ(runs[1].out, runs[0].out) << row.name;
    EXPECT_EQ(traced.rest, plain.rest) << row.name;
    for (const std::string& line : row.decisive) {
      EXPECT_NE(traced.trace.find(line), std::string::npos) << row.name << ": no \"" << line << "\" in\n"
                                                            << traced.trace;
    }
  }
}

// The trace opens with the launcher's own build, the line a bug report is
// read from, and the update notice names the same build.
TEST(TraceSystemTest, TheFirstLineNamesTheLauncherBuild) {
  SystemWorld world;
  world.seedCache(VANTREL_TEST_STANDIN);
  const auto run = world.launch({"run"}, {"VANTREL_LOG=debug"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string first = run.err.substr(0, run.err.find('\n'));
  std::smatch build;
  ASSERT_TRUE(
      std::regex_match(first, build,
                       std::regex("vantrel: debug: launcher ([0-9][0-9.]*-[1-9][0-9]*, source revision "
                                  "([0-9a-f]{12}(-modified)?|unknown), linux/" VANTREL_TEST_PROCESSOR_WORD ")")))
      << run.err;
  const auto update = world.launch({"update"});
  EXPECT_TRUE(update.err.starts_with("vantrel: this launcher (" + build[1].str() + ") ")) << update.err;
}

// Both requests of a download through the proxy: each line says it went
// through the proxy, whether libcurl opened a tunnel for it or sent it over
// one it had opened before, and the lines' new tunnels are the ones the
// proxy saw.
TEST(TraceSystemTest, EachRequestSaysTheRouteItTook) {
  SystemWorld world;
  const auto run = world.launch({"run"}, {"VANTREL_LOG=debug"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::vector<std::string> requests;
  std::istringstream lines(splitTrace(run.err).trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(kTracePrefix) + "GET ")) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), 2u) << run.err;
  int opened = 0;
  for (const std::string& line : requests) {
    EXPECT_NE(line.find(" through proxy " + world.proxy().url() + " (HTTPS_PROXY), "), std::string::npos) << line;
    if (line.find(", new tunnel (CONNECT 200)") != std::string::npos) {
      ++opened;
    } else {
      EXPECT_NE(line.find(", reused tunnel"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(opened, world.proxy().tunnelCount()) << run.err;
}

// A proxy with a password, and a release host that redirects to a signed
// URL as the real one does: neither secret shows in the trace.
TEST(TraceSystemTest, NoSecretReachesTheTrace) {
  SystemWorld world;
  const std::string asset = SystemWorld::releasePath(releaseAssetName);
  ResponseRule signedRedirect;
  signedRedirect.status = 302;
  signedRedirect.location = asset + "?X-Amz-Credential=key-id&X-Amz-Signature=5eC12e7516";
  world.host().queueRule(asset, signedRedirect);
  const std::string proxy = "HTTPS_PROXY=http://anna:pr0xy-Pa55@127.0.0.1:" + std::to_string(world.proxy().port());
  const auto run = world.launch({"run"}, {proxy, "VANTREL_LOG=debug"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const Split split = splitTrace(run.err);
  EXPECT_NE(split.trace.find("redirect to https://github.com" + asset + "?..."), std::string::npos) << split.trace;
  for (const char* secret : {"pr0xy-Pa55", "5eC12e7516", "key-id"}) {
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in\n" << run.err;
  }
}

}  // namespace
}  // namespace vantrel::testing
