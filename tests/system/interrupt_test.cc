// Ctrl-C, SIGTERM and SIGHUP at every stage of a run, sent to the launcher
// alone or to its whole process group: the launcher ends by that signal, no
// process of its outlives it, and the temporary and version directories hold
// what they held before (or, after a publication, what a finished one
// leaves). A signal ignored at start stays ignored, for the launcher and for
// what it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kProgress = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

enum class Stage {
  download,
  retryWait,
  manifest,
  extraction,
  candidate,
  readiness,
  lockWait,
  publication,
  mutationChild
};

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::download: return "Download";
    case Stage::retryWait: return "RetryWait";
    case Stage::manifest: return "ManifestFetch";
    case Stage::extraction: return "Extraction";
    case Stage::candidate: return "CandidateCheck";
    case Stage::readiness: return "ReadinessCheck";
    case Stage::lockWait: return "LockWait";
    case Stage::publication: return "Publication";
    case Stage::mutationChild: return "MutationChild";
  }
  return "?";
}

const char* signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "other";
}

// The launcher's report of a child ended by `signal` ("signal: interrupt").
std::string childSignalReport(int signal) {
  std::string name = ::strsignal(signal);
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// The scratch directories of downloads in `tmpdir`.
std::vector<std::string> scratchDirectories(const std::string& tmpdir) {
  std::vector<std::string> found;
  for (const std::string& name : entriesOf(tmpdir)) {
    if (name.starts_with("zelk-install-")) found.push_back(tmpdir + "/" + name);
  }
  return found;
}

bool scratchHolds(const std::string& tmpdir, const std::string& name) {
  for (const std::string& dir : scratchDirectories(tmpdir)) {
    if (pathExists(dir + "/" + name)) return true;
  }
  return false;
}

// The files created in a directory since the watch was set up.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("no inotify watch on " + directory);
    }
  }
  ~CreationWatch() { ::close(fd_); }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  /// True once a name beginning with `prefix` has been created.
  bool saw(std::string_view prefix) {
    alignas(inotify_event) char events[4096];
    for (ssize_t n; !seen_ && (n = ::read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) seen_ = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen_;
  }

 private:
  int fd_;
  bool seen_ = false;
};

// A child of `launcher` running with "--version" (a candidate check), from a
// path that begins with `within`.
bool runsCandidateFrom(pid_t launcher, const std::string& within) {
  for (pid_t child : childrenOf(launcher)) {
    const auto command = commandOf(child);
    if (command.size() == 2 && command[1] == "--version" && command[0].starts_with(within)) return true;
  }
  return false;
}

// A child of `launcher` running the snapshot's binary with the user's
// command: the mutation child. (A child that has not yet replaced itself
// still shows the launcher's own command.)
bool runsMutationChild(pid_t launcher, const std::string& tmpdir) {
  for (pid_t child : childrenOf(launcher)) {
    const auto command = commandOf(child);
    if (command.size() > 2 && command[0].starts_with(tmpdir + "/vantrel-mutation-") && command[1] != "--version") {
      return true;
    }
  }
  return false;
}

// Serves the archive slowly: a download that stays in its transfer for
// seconds, or (with larger chunks) one that finishes soon after a signal.
void slowDownArchive(SystemWorld& world, int64_t chunkBytes = 1024, int64_t intervalMs = 50) {
  ResponseRule slow;
  slow.chunkBytes = chunkBytes;
  slow.chunkIntervalMs = intervalMs;
  world.host().setRule(SystemWorld::releasePath(releaseAssetName), slow);
}

// A release whose extraction takes a while: "vantrel" first, then two root
// files of zeros (within the limits, a few hundred KiB compressed), long
// enough that the second pass is still under way when the signal lands.
// Natively that takes 250 MiB each; under emulation, where everything runs
// many times slower, 50 MiB last as long. Built once per test process.
const std::string& slowToExtractArchive() {
  static const std::string bytes = [] {
    const int memberMiB = VANTREL_TEST_EMULATED ? 50 : 250;
    ScopedTempDir dir;
    const std::string path = dir.at("release.tar.gz");
    GzipFileWriter gzip(path, 1);
    const std::string binary = readFile(VANTREL_TEST_STANDIN);
    gzip.write(tarHeaderBlock({.name = "vantrel", .size = static_cast<int64_t>(binary.size()), .mode = 0755}));
    gzip.write(binary);
    gzip.write(tarPadding(binary.size()));
    const std::string zeros(1 << 20, '\0');
    for (const char* name : {"LICENSE", "THIRD_PARTY_NOTICES.md"}) {
      gzip.write(tarHeaderBlock({.name = name, .size = int64_t{memberMiB} << 20}));
      for (int i = 0; i < memberMiB; ++i) gzip.write(zeros);
    }
    const std::string script = "#!/bin/sh\n";
    gzip.write(tarHeaderBlock({.name = "install.sh", .size = static_cast<int64_t>(script.size()), .mode = 0755}));
    gzip.write(script);
    gzip.write(tarPadding(script.size()));
    gzip.write(std::string(1024, '\0'));
    gzip.finish();
    return readFile(path);
  }();
  return bytes;
}

// One stage: how the world is set up, the launcher's arguments and extra
// environment, when the launcher has reached the stage, and what standard
// error holds afterwards.
struct StagePlan {
  std::vector<std::string> args = {"run"};
  std::vector<std::string> environment;
  std::function<bool(pid_t launcher)> reached;
  std::string expectedError;
};

StagePlan planStage(SystemWorld& world, Stage stage, int signal) {
  StagePlan plan;
  const std::string tmpdir = world.tmpdir();
  switch (stage) {
    case Stage::download: {
      slowDownArchive(world);
      // The archive file is created once the response has begun.
      plan.reached = [tmpdir](pid_t) { return scratchHolds(tmpdir, "zelk.tar.gz"); };
      plan.expectedError = kProgress;
      break;
    }
    case Stage::retryWait: {
      // A 503 asking for a long wait (within the 30 s the launcher honours):
      // the launcher sits in the wait before its second attempt.
      ResponseRule unavailable;
      unavailable.status = 503;
      unavailable.headers = {"Retry-After: 20"};
      world.host().setRule(SystemWorld::releasePath(releaseAssetName), unavailable);
      const std::string retryLine = "vantrel: retrying in 20s: download failed: HTTP 503 for https://github.com" +
                                    SystemWorld::releasePath(releaseAssetName) + "\n";
      const std::string errFile = world.dir().at("err");
      plan.reached = [errFile](pid_t) {
        return pathExists(errFile) && readFile(errFile).find("retrying in") != std::string::npos;
      };
      plan.expectedError = kProgress + retryLine;
      break;
    }
    case Stage::manifest: {
      ResponseRule stalled;
      stalled.headerDelayMs = 60000;
      world.host().setRule(SystemWorld::releasePath("checksums.txt"), stalled);
      plan.reached = [&world](pid_t) {
        return world.host().requestCount(SystemWorld::releasePath("checksums.txt")) > 0;
      };
      plan.expectedError = kProgress;
      break;
    }
    case Stage::extraction:
      world.serveArchive(slowToExtractArchive());
      // "vantrel" is written first in the second pass, then the two large
      // members are read through.
      plan.reached = [tmpdir](pid_t) { return scratchHolds(tmpdir, "vantrel"); };
      plan.expectedError = kProgress;
      break;
    case Stage::candidate:
      plan.environment = {"VANTREL_STANDIN_VERSION_SLEEP_MS=60000", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + tmpdir};
      plan.reached = [tmpdir](pid_t launcher) { return runsCandidateFrom(launcher, tmpdir); };
      plan.expectedError = kProgress;
      break;
    case Stage::readiness: {
      world.seedCache(VANTREL_TEST_STANDIN);
      const std::string versionDir = world.versionDir();
      plan.environment = {"VANTREL_STANDIN_VERSION_SLEEP_MS=60000", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + versionDir};
      plan.reached = [versionDir](pid_t launcher) { return runsCandidateFrom(launcher, versionDir); };
      break;
    }
    case Stage::lockWait: {
      world.seedCache(VANTREL_TEST_STANDIN);
      // The test holds the lock (see the test body). A launcher that waits
      // for it makes each attempt through a claim file of its own beside the
      // lock, one attempt after another; a claim created once the launcher
      // runs (the test's own acquisition comes before) says that it waits.
      const std::string versionDir = world.versionDir();
      auto claims = std::make_shared<std::optional<CreationWatch>>();
      plan.reached = [versionDir, claims](pid_t) {
        if (!claims->has_value()) claims->emplace(versionDir);
        return (*claims)->saw(".vantrel-runtime.lock.claim-");
      };
      break;
    }
    case Stage::publication: {
      // The candidate check of the installed binary, under the lock, takes a
      // while; the check of the extracted one before it does not.
      const std::string versionDir = world.versionDir();
      plan.environment = {"VANTREL_STANDIN_VERSION_SLEEP_MS=1500", "VANTREL_STANDIN_VERSION_SLEEP_IN=" + versionDir};
      plan.reached = [versionDir](pid_t launcher) { return runsCandidateFrom(launcher, versionDir); };
      plan.expectedError = kProgress;
      break;
    }
    case Stage::mutationChild:
      world.seedCache(VANTREL_TEST_STANDIN);
      plan.args = {"install", "--dir", world.dir().at("target")};
      plan.environment = {"VANTREL_STANDIN_SLEEP_MS=60000"};
      plan.reached = [tmpdir](pid_t launcher) { return runsMutationChild(launcher, tmpdir); };
      plan.expectedError = "vantrel: " + childSignalReport(signal) + "\n";
      break;
  }
  return plan;
}

struct InterruptCase {
  Stage stage;
  int signal;
  bool toGroup;  // to the whole process group, as a terminal or `kill -- -PGID` does
};

std::string caseName(const ::testing::TestParamInfo<InterruptCase>& param) {
  return std::string(stageName(param.param.stage)) + "_" + signalName(param.param.signal) +
         (param.param.toGroup ? "_ToGroup" : "_ToLauncher");
}

// Test names for tables whose cases carry a `name`.
template <class Case>
std::string caseNameOf(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << stageName(c.stage) << " " << signalName(c.signal) << (c.toGroup ? " to the group" : " to the launcher");
}

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, EndsByTheSignalAndLeavesNothingBehind) {
  const InterruptCase& c = GetParam();
  SystemWorld world;
  StagePlan plan = planStage(world, c.stage, c.signal);
  std::optional<runtimeSetLock> heldByTest;
  if (c.stage == Stage::lockWait) {
    auto acquired = acquireRuntimeSetLock(world.versionDir());
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message();
    heldByTest = std::move(*acquired);
  }
  // An uninterrupted run creates the version directory before anything else.
  ASSERT_TRUE(platformMkdirAll(world.versionDir(), 0755).has_value());
  const std::string cacheBefore = treeListing(world.dir().at("cache"));
  const std::string tmpBefore = treeListing(world.tmpdir());

  StartState state;
  state.outFile = world.dir().at("out");
  state.errFile = world.dir().at("err");
  const pid_t launcher = startLauncherIn(plan.args, world.environment(world.tmpdir(), plan.environment), state);
  // A bound, not the synchronisation: under emulation on a busy machine the
  // extraction stage's first pass alone can take a minute.
  ASSERT_TRUE(eventually([&] { return plan.reached(launcher); }, 180000)) << "the launcher never reached the stage";
  ASSERT_EQ(::kill(c.toGroup ? -launcher : launcher, c.signal), 0);

  // Waiting for a child aside, the launcher ends at once; well within this.
  const auto status = waitEnded(launcher, 10000);
  ASSERT_TRUE(status.has_value()) << "the launcher did not end after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
  EXPECT_FALSE(processGroupAlive(launcher)) << "a process of the launcher outlived it";
  EXPECT_EQ(readFile(world.dir().at("err")), plan.expectedError);
  EXPECT_EQ(treeListing(world.tmpdir()), tmpBefore);

  if (c.stage == Stage::publication) {
    // The publication finished under the lock: the new set is in place and
    // nothing is left to repair.
    EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
    EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  } else {
    // No lock, stage file or transaction left, and the set as it was (for
    // the lock wait: the test's own lock, untouched).
    EXPECT_EQ(treeListing(world.dir().at("cache")), cacheBefore);
  }
  if (c.stage == Stage::mutationChild) {
    EXPECT_FALSE(pathExists(world.dir().at("target/vantrel-standin-installed")));
  }

  // The next launch goes ahead at once, served well.
  if (heldByTest) {
    ASSERT_TRUE(releaseRuntimeSetLock(&*heldByTest).has_value());
  }
  world.host().clearRules();
  if (c.stage == Stage::extraction) {
    world.serveArchive(readFile(std::string(VANTREL_TEST_BINARY_DIR) + "/release/" + releaseAssetName));
  }
  const auto next = world.launch({"run"});
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
}

std::vector<InterruptCase> allInterruptCases() {
  std::vector<InterruptCase> cases;
  for (Stage stage : {Stage::download, Stage::retryWait, Stage::manifest, Stage::extraction, Stage::candidate,
                      Stage::readiness, Stage::lockWait, Stage::publication, Stage::mutationChild}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      for (bool toGroup : {false, true}) cases.push_back({stage, signal, toGroup});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stages, InterruptTest, ::testing::ValuesIn(allInterruptCases()), caseName);

// The signal mask or ignored set as /proc/<pid>/status prints it.
std::string signalSetText(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int signal : signals) bits |= 1ull << (signal - 1);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", bits);
  return text;
}

// The value of the report line that begins with `key` ("sigign").
std::string reportValue(const std::string& report, const std::string& key) {
  const size_t at = ("\n" + report).find("\n" + key + " ");
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + key.size() + 1;
  return report.substr(start, report.find('\n', start) - start);
}

// How the launcher's user starts it, and what the native tool or the
// mutation child must find when it starts.
struct StartStateCase {
  const char* name;
  bool mutation;  // install (a child) instead of a hand-over
  bool cold;      // an empty cache: a download first
  std::vector<int> ignored;
  std::vector<int> blocked;
};

void PrintTo(const StartStateCase& c, std::ostream* os) { *os << c.name; }

class StartStateTest : public ::testing::TestWithParam<StartStateCase> {};

TEST_P(StartStateTest, TheToolStartsWithTheDispositionsAndMaskTheLauncherWasGiven) {
  const StartStateCase& c = GetParam();
  SystemWorld world;
  if (!c.cold) world.seedCache(VANTREL_TEST_STANDIN);
  const std::string report = world.dir().at("report");
  StartState state;
  state.ignoredSignals = c.ignored;
  state.blockedSignals = c.blocked;
  state.errFile = world.dir().at("err");
  const std::vector<std::string> args = c.mutation
                                            ? std::vector<std::string>{"install", "--dir", world.dir().at("target")}
                                            : std::vector<std::string>{"run"};
  const pid_t launcher =
      startLauncherIn(args, world.environment(world.tmpdir(), {"VANTREL_STANDIN_REPORT=" + report}), state);
  const auto status = waitEnded(launcher, 60000);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(world.dir().at("err"));
  const std::string content = readFile(report);
  EXPECT_EQ(reportValue(content, "sigblk"), signalSetText(c.blocked));
  // qemu-user 7.2 carries an ignored signal across the first emulated exec
  // only (it handles the signal itself while the guest ignores it), so the
  // tool the launcher execs finds it at its default; nothing the launcher can
  // change.
  if (VANTREL_TEST_EMULATED && !c.ignored.empty()) {
    GTEST_SKIP() << "ignored signals are not kept across a second emulated exec";
  }
  EXPECT_EQ(reportValue(content, "sigign"), signalSetText(c.ignored));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartStateTest,
    ::testing::Values(
        StartStateCase{"WarmDefault", false, false, {}, {}},
        StartStateCase{"WarmInterruptIgnoredHangupBlocked", false, false, {SIGINT}, {SIGHUP}},
        StartStateCase{"ColdTerminateAndHangupIgnoredInterruptBlocked", false, true, {SIGTERM, SIGHUP}, {SIGINT}},
        StartStateCase{"MutationDefault", true, false, {}, {}},
        StartStateCase{"MutationInterruptIgnoredHangupBlocked", true, false, {SIGINT}, {SIGHUP}},
        StartStateCase{
            "MutationAllThreeIgnoredOthersBlocked", true, false, {SIGINT, SIGTERM, SIGHUP}, {SIGUSR1, SIGQUIT}}),
    caseNameOf<StartStateCase>);

// A signal ignored at start (nohup, a background job of a non-interactive
// shell) stays ignored: sent at any stage, to the launcher or its group, it
// changes nothing, and the run ends as it would have.
struct IgnoredCase {
  const char* name;
  Stage stage;  // download or mutationChild
  int ignored;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredSignalTest : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredSignalTest, StaysIgnoredAndTheRunCompletes) {
  const IgnoredCase& c = GetParam();
  if (VANTREL_TEST_EMULATED && c.stage == Stage::mutationChild) {
    // The mutation child is a second emulated exec, where qemu-user 7.2 no
    // longer keeps the signal ignored (see StartStateTest).
    GTEST_SKIP() << "ignored signals are not kept across a second emulated exec";
  }
  SystemWorld world;
  const std::string tmpdir = world.tmpdir();
  const std::string target = world.dir().at("target");
  std::vector<std::string> args = {"run", "after"};
  std::vector<std::string> environment;
  std::function<bool(pid_t)> reached;
  if (c.stage == Stage::download) {
    slowDownArchive(world, 8 << 10, 20);  // slow enough to be signalled in, quick enough to finish
    reached = [tmpdir](pid_t) { return scratchHolds(tmpdir, "zelk.tar.gz"); };
  } else {
    world.seedCache(VANTREL_TEST_STANDIN);
    args = {"install", "--dir", target};
    environment = {"VANTREL_STANDIN_SLEEP_MS=500"};
    reached = [tmpdir](pid_t launcher) { return runsMutationChild(launcher, tmpdir); };
  }
  StartState state;
  state.ignoredSignals = {c.ignored};
  state.outFile = world.dir().at("out");
  state.errFile = world.dir().at("err");
  const pid_t launcher = startLauncherIn(args, world.environment(tmpdir, environment), state);
  ASSERT_TRUE(eventually([&] { return reached(launcher); }));
  ASSERT_EQ(::kill(launcher, c.ignored), 0);
  ASSERT_EQ(::kill(-launcher, c.ignored), 0);
  const auto status = waitEnded(launcher, 60000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(world.dir().at("err"));
  if (c.stage == Stage::download) {
    EXPECT_EQ(readFile(world.dir().at("err")), kProgress);
    EXPECT_NE(readFile(world.dir().at("out")).find("[2] \"after\""), std::string::npos);
    EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
  } else {
    EXPECT_TRUE(pathExists(target + "/vantrel-standin-installed"));
  }
  EXPECT_TRUE(entriesOf(tmpdir).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredSignalTest,
                         ::testing::Values(IgnoredCase{"InterruptDuringDownload", Stage::download, SIGINT},
                                           IgnoredCase{"HangupDuringDownload", Stage::download, SIGHUP},
                                           IgnoredCase{"InterruptDuringMutationChild", Stage::mutationChild, SIGINT},
                                           IgnoredCase{"TerminateDuringMutationChild", Stage::mutationChild, SIGTERM}),
                         caseNameOf<IgnoredCase>);

TEST(IgnoredSignalTest, AnotherSignalStillEndsTheRun) {
  SystemWorld world;
  slowDownArchive(world);
  StartState state;
  state.ignoredSignals = {SIGINT};
  state.errFile = world.dir().at("err");
  const pid_t launcher = startLauncherIn({"run"}, world.environment(world.tmpdir()), state);
  ASSERT_TRUE(eventually([&] { return scratchHolds(world.tmpdir(), "zelk.tar.gz"); }));
  ASSERT_EQ(::kill(launcher, SIGINT), 0);
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  const auto status = waitEnded(launcher, 10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  EXPECT_FALSE(processGroupAlive(launcher));
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
}

// A pseudo-terminal whose slave side becomes the launcher's controlling
// terminal; writing the interrupt character to the master side is Ctrl-C.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = ::ptsname(master_);
  }
  ~PseudoTerminal() { ::close(master_); }
  const std::string& slave() const { return slave_; }
  void pressCtrlC() const { (void)!::write(master_, "\x03", 1); }

 private:
  int master_ = -1;
  std::string slave_;
};

// The mutation child gets every interrupt exactly once: passed on when it
// was sent to the launcher alone, not passed on when the terminal sent it to
// the whole foreground group. The child here catches the signals and ends
// on its own terms, which the launcher reports before it ends by the signal.
struct ForwardCase {
  const char* name;
  int signal;
  bool fromTerminal;  // Ctrl-C on the controlling terminal
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class ForwardingTest : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardingTest, TheChildGetsTheSignalOnce) {
  const ForwardCase& c = GetParam();
  SystemWorld world;
  world.seedCache(VANTREL_TEST_STANDIN);
  const std::string caught = world.dir().at("caught");
  const std::string ready = world.dir().at("ready");
  std::optional<PseudoTerminal> terminal;
  StartState state;
  state.errFile = world.dir().at("err");
  if (c.fromTerminal) {
    terminal.emplace();
    state.terminal = terminal->slave();
  }
  const pid_t launcher = startLauncherIn(
      {"install", "--dir", world.dir().at("target")},
      world.environment(world.tmpdir(), {"VANTREL_STANDIN_SLEEP_MS=60000", "VANTREL_STANDIN_SIGNALS=" + caught,
                                         "VANTREL_STANDIN_READY=" + ready}),
      state);
  // The child says when its handlers are in place.
  ASSERT_TRUE(awaitPath(ready, 60000));
  if (c.fromTerminal) {
    terminal->pressCtrlC();
  } else {
    ASSERT_EQ(::kill(launcher, c.signal), 0);
  }
  const auto status = waitEnded(launcher, 10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
  EXPECT_EQ(readFile(caught), std::to_string(c.signal) + "\n");
  EXPECT_EQ(readFile(world.dir().at("err")), "vantrel: exit status " + std::to_string(128 + c.signal) + "\n");
  EXPECT_FALSE(processGroupAlive(launcher));
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardingTest,
                         ::testing::Values(ForwardCase{"InterruptToLauncher", SIGINT, false},
                                           ForwardCase{"TerminateToLauncher", SIGTERM, false},
                                           ForwardCase{"HangupToLauncher", SIGHUP, false},
                                           ForwardCase{"CtrlCOnTheTerminal", SIGINT, true}),
                         caseNameOf<ForwardCase>);

TEST(TerminalInterruptTest, CtrlCDuringADownloadEndsTheRunAndRemovesTheScratchDirectory) {
  SystemWorld world;
  slowDownArchive(world);
  PseudoTerminal terminal;
  StartState state;
  state.terminal = terminal.slave();
  state.errFile = world.dir().at("err");
  const pid_t launcher = startLauncherIn({"run"}, world.environment(world.tmpdir()), state);
  ASSERT_TRUE(eventually([&] { return scratchHolds(world.tmpdir(), "zelk.tar.gz"); }));
  terminal.pressCtrlC();
  const auto status = waitEnded(launcher, 10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status;
  EXPECT_EQ(readFile(world.dir().at("err")), kProgress);
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
  EXPECT_TRUE(entriesOf(world.versionDir()).empty());
}

// SIGKILL cannot be caught: a killed download leaves its scratch directory.
// A later download removes such leftovers once they are a day old, and only
// those.
TEST(KilledRunLeftoverTest, ALaterDownloadRemovesScratchDirectoriesOlderThanADay) {
  SystemWorld world;
  slowDownArchive(world);
  std::vector<std::string> leftovers;
  for (int run = 0; run < 2; ++run) {
    const pid_t launcher = startLauncherIn({"run"}, world.environment(world.tmpdir()), StartState{});
    ASSERT_TRUE(eventually([&] {
      int downloading = 0;
      for (const std::string& dir : scratchDirectories(world.tmpdir())) downloading += pathExists(dir + "/zelk.tar.gz");
      return downloading == run + 1;
    }));
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    ASSERT_TRUE(waitEnded(launcher, 10000).has_value());
    for (const std::string& dir : scratchDirectories(world.tmpdir())) {
      if (std::find(leftovers.begin(), leftovers.end(), dir) == leftovers.end()) leftovers.push_back(dir);
    }
  }
  ASSERT_EQ(leftovers.size(), 2u);
  // The first is made a day and a minute old; the second stays recent, as
  // if its download were still running.
  const int64_t dayAgo = platformWallClockMs() / 1000 - 24 * 60 * 60 - 60;
  const timespec times[2] = {{dayAgo, 0}, {dayAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftovers[0].c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const std::string oldSnapshot = world.tmpdir() + "/vantrel-mutation-oldsnapshot";
  ASSERT_TRUE(platformMkdir(oldSnapshot, 0700).has_value());
  ASSERT_EQ(::utimensat(AT_FDCWD, oldSnapshot.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  world.host().clearRules();
  const auto run = world.launch({"run"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_FALSE(pathExists(leftovers[0]));
  EXPECT_TRUE(pathExists(leftovers[1] + "/zelk.tar.gz"));
  EXPECT_TRUE(pathExists(oldSnapshot));
}

}  // namespace
}  // namespace vantrel::testing
