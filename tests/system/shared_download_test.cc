// Launchers that start cold together on one cache, as a CI fleet of
// containers on one cache volume: one transfer for all of them, a takeover
// when the downloader dies, and every launcher on its own once the download
// it waited for failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/platform_unix.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kProgress = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";
const std::string kWaiting = "vantrel: debug: shared download: waiting for the download by pid ";
const std::string kArchive = SystemWorld::releasePath(releaseAssetName);
const std::string kManifest = SystemWorld::releasePath("checksums.txt");

// The bound on waiting for a launcher to reach a state or to end: only a
// bound, so generous, and more so under emulation, where a launcher's start
// alone may take seconds on a loaded machine.
constexpr int64_t kBoundMs = VANTREL_TEST_EMULATED ? 300000 : 60000;

int64_t fileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// The archive trickles out, so that the launchers started after the first
// find its download in progress.
ResponseRule trickle(int64_t archiveSize, int64_t intervalMs) {
  ResponseRule rule;
  rule.chunkBytes = std::max<int64_t>(1, archiveSize / 40);
  rule.chunkIntervalMs = intervalMs;
  return rule;
}

// What a launcher has written to `path` so far: nothing before its child
// process has created the file.
std::string shown(const std::string& path) { return pathExists(path) ? readFile(path) : std::string(); }

// A transfer of the archive that sends a first chunk and then holds the
// rest until the test calls releaseHeld(), so that every launcher the test
// starts meets the download in progress, however slowly it starts.
ResponseRule held(int64_t archiveSize) {
  ResponseRule rule;
  rule.chunkBytes = std::max<int64_t>(1, archiveSize / 40);
  rule.held = true;
  return rule;
}

// True when process `pid` has the file at `path` open: a launcher that holds
// the claim file of a download in progress is its downloader or one of its
// waiters.
bool holdsOpen(pid_t pid, const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto names = platformReadDirNames(fds);
  if (!names) return false;
  for (const std::string& name : *names) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink((fds + "/" + name).c_str(), target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<size_t>(length)) == real) return true;
  }
  return false;
}

// One launcher of a fleet: its own temporary directory (each container has
// its own), its output files, and its process.
struct Member {
  std::string name;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

class SharedDownloadTest : public ::testing::Test {
 protected:
  Member start(const std::string& name, const std::vector<std::string>& extra = {},
               const std::string& launcher = VANTREL_TEST_INSTALLED_LAUNCHER) {
    Member member{name, world_.dir().at(name + ".out"), world_.dir().at(name + ".err")};
    const std::string tmpdir = world_.dir().at("tmp-" + name);
    EXPECT_TRUE(platformMkdirAll(tmpdir, 0700).has_value());
    std::vector<std::string> argv = {launcher, "run", name};
    member.pid = startProgram(argv, world_.environment(tmpdir, extra), member.out, member.err);
    return member;
  }

  // Waits for a member to end; its exit status, or -1 when it did not end
  // by exit within the bound.
  int finish(const Member& member, int64_t timeoutMs = kBoundMs) {
    const auto status = waitEnded(member.pid, timeoutMs);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  bool handedOver(const Member& member) const {
    return shown(member.out).find("\"" + member.name + "\"") != std::string::npos;
  }

  int64_t archiveSize() const { return fileSize(world_.archivePath()); }
  std::string claim() const { return world_.versionDir() + "/.vantrel-download"; }

  SystemWorld world_;
};

TEST_F(SharedDownloadTest, LaunchersStartedAtOnceMakeOneTransferAndAllHandOver) {
  for (const int count : {2, 8}) {
    SCOPED_TRACE(std::to_string(count) + " launchers");
    world_.host().clearRules();
    ASSERT_TRUE(platformRemoveAll(world_.dir().at("cache")).has_value());
    const int archivesBefore = world_.host().requestCount(kArchive);
    const int manifestsBefore = world_.host().requestCount(kManifest);
    const int64_t bytesBefore = world_.host().bodyBytesSent(kArchive);
    world_.host().setRule(kArchive, held(archiveSize()));
    std::vector<Member> fleet;
    for (int i = 0; i < count; ++i) fleet.push_back(start("n" + std::to_string(count) + "-" + std::to_string(i)));
    // Every launcher takes part in the download before it may end, so that
    // none finds the set in place.
    for (const Member& member : fleet) {
      ASSERT_TRUE(eventually([&] { return holdsOpen(member.pid, claim()); }, kBoundMs)) << shown(member.err);
    }
    ASSERT_TRUE(eventually([&] { return world_.host().bodyBytesSent(kArchive) > bytesBefore; }, kBoundMs));
    world_.host().releaseHeld();
    for (const Member& member : fleet) {
      EXPECT_EQ(finish(member), 0) << shown(member.err);
      EXPECT_TRUE(handedOver(member)) << shown(member.out);
      // On a pipe a waiter writes the progress line, as the downloader does.
      EXPECT_EQ(shown(member.err), kProgress);
    }
    EXPECT_EQ(world_.host().requestCount(kArchive) - archivesBefore, 1);
    EXPECT_EQ(world_.host().requestCount(kManifest) - manifestsBefore, 1);
    EXPECT_EQ(world_.host().bodyBytesSent(kArchive) - bytesBefore, archiveSize());
    // Nothing of the shared download stays behind.
    EXPECT_EQ(entriesOf(world_.versionDir()), std::vector<std::string>{"vantrel"});
  }
}

TEST_F(SharedDownloadTest, AKilledDownloaderIsTakenOverOnceAndAllHandOver) {
  // The first transfer holds after its first chunk until its downloader is
  // killed; the takeover's runs at full speed.
  world_.host().queueRule(kArchive, held(archiveSize()));
  Member downloader = start("downloader");
  ASSERT_TRUE(eventually([&] { return world_.host().bodyBytesSent(kArchive) > 0; }, kBoundMs));
  std::vector<Member> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(start("w" + std::to_string(i), {"VANTREL_LOG=debug"}));
  for (const Member& waiter : waiters) {
    ASSERT_TRUE(eventually([&] { return shown(waiter.err).find(kWaiting) != std::string::npos; }, kBoundMs))
        << shown(waiter.err);
  }
  ASSERT_EQ(::kill(downloader.pid, SIGKILL), 0);
  ASSERT_TRUE(waitEnded(downloader.pid, kBoundMs).has_value());
  int takeovers = 0;
  for (const Member& waiter : waiters) {
    EXPECT_EQ(finish(waiter), 0) << shown(waiter.err);
    EXPECT_TRUE(handedOver(waiter));
    takeovers += shown(waiter.err).find("has ended: taking the download over") != std::string::npos;
  }
  EXPECT_EQ(takeovers, 1);
  EXPECT_EQ(world_.host().requestCount(kArchive), 2);
  EXPECT_LE(world_.host().bodyBytesSent(kArchive), 2 * archiveSize());
  EXPECT_EQ(entriesOf(world_.versionDir()), std::vector<std::string>{"vantrel"});
}

TEST_F(SharedDownloadTest, AHostThatFailsEveryRequestEndsEveryLauncherWithItsLine) {
  ResponseRule unavailable;
  unavailable.status = 503;
  unavailable.headerDelayMs = 100;  // the launchers meet while the first one fails
  world_.host().setRule(kArchive, unavailable);
  std::vector<Member> fleet;
  for (int i = 0; i < 4; ++i) fleet.push_back(start("f" + std::to_string(i)));
  const std::string failure = "vantrel: download failed: HTTP 503 for https://" +
                              std::string(VANTREL_TEST_RELEASE_HOST) + SystemWorld::releasePath(releaseAssetName) +
                              "\n";
  // Three attempts with their waits take about four seconds; the waiters go
  // on alone at once after the first failure, not one after another (which
  // the protocol test of the failed download proves without a clock).
  for (const Member& member : fleet) {
    EXPECT_EQ(finish(member), 1) << shown(member.err);
    const std::string err = shown(member.err);
    EXPECT_TRUE(err.ends_with(failure)) << err;
  }
  EXPECT_LE(world_.host().requestCount(kArchive), 3 * 4);
  EXPECT_EQ(world_.host().requestCount(kManifest), 0);
}

TEST_F(SharedDownloadTest, AnInterruptEndsAWaitAtOnceAndLeavesTheDownloadToItsDownloader) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_TRUE(platformRemoveAll(world_.dir().at("cache")).has_value());
    const int archivesBefore = world_.host().requestCount(kArchive);
    const int64_t bytesBefore = world_.host().bodyBytesSent(kArchive);
    // The download holds until the waiter has ended, so the waiter's end
    // is the interrupt's doing, not the download's.
    world_.host().queueRule(kArchive, held(archiveSize()));
    const std::string tag = std::to_string(signal);
    Member downloader = start("d" + tag);
    ASSERT_TRUE(eventually([&] { return world_.host().bodyBytesSent(kArchive) > bytesBefore; }, kBoundMs));
    Member waiter = start("i" + tag, {"VANTREL_LOG=debug"});
    ASSERT_TRUE(eventually([&] { return shown(waiter.err).find(kWaiting) != std::string::npos; }, kBoundMs))
        << shown(waiter.err);
    ASSERT_EQ(::kill(waiter.pid, signal), 0);
    const auto ended = waitEnded(waiter.pid, kBoundMs);
    ASSERT_TRUE(ended.has_value()) << "the wait did not end on " << strsignal(signal);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == signal) << *ended;
    world_.host().releaseHeld();
    EXPECT_EQ(finish(downloader), 0) << shown(downloader.err);
    EXPECT_EQ(world_.host().requestCount(kArchive) - archivesBefore, 1);
  }
}

TEST_F(SharedDownloadTest, LaunchersInTwoPidNamespacesShareOneTransfer) {
  world_.host().setRule(kArchive, trickle(archiveSize(), 10));
  std::vector<std::unique_ptr<PidNamespace>> launchers;
  for (int i = 0; i < 2; ++i) {
    const std::string tmpdir = world_.dir().at("ns-" + std::to_string(i));
    ASSERT_TRUE(platformMkdirAll(tmpdir, 0700).has_value());
    launchers.push_back(startLauncherAsPidOne({"run", "ns" + std::to_string(i)},
                                              world_.environment(tmpdir, {"VANTREL_LOG=debug"}), tmpdir + ".out",
                                              tmpdir + ".err"));
    if (!launchers.back()->started()) GTEST_SKIP() << launchers.back()->skipReason();
  }
  for (int i = 0; i < 2; ++i) {
    const std::string tmpdir = world_.dir().at("ns-" + std::to_string(i));
    EXPECT_EQ(launchers[i]->wait(), 0) << readFile(tmpdir + ".err");
    EXPECT_NE(readFile(tmpdir + ".out").find("\"ns" + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_EQ(world_.host().requestCount(kArchive), 1);
  EXPECT_EQ(world_.host().bodyBytesSent(kArchive), archiveSize());
}

// A launcher that predates the shared download fetches on its own beside
// new ones, and neither kind waits for the other. It needs a launcher built
// from an older tree, named at configure time (the tests take nothing from
// the runner's environment): -DVANTREL_TEST_OLDER_LAUNCHER=PATH.
TEST_F(SharedDownloadTest, AnOlderLauncherFetchesOnItsOwnAndBlocksNoOne) {
  const std::string older = VANTREL_TEST_OLDER_LAUNCHER;
  if (older.empty()) GTEST_SKIP() << "no older launcher: configure with -DVANTREL_TEST_OLDER_LAUNCHER=PATH";
  world_.host().setRule(kArchive, trickle(archiveSize(), 10));
  std::vector<Member> fleet;
  fleet.push_back(start("new0"));
  fleet.push_back(start("old", {}, older));
  for (int i = 1; i < 4; ++i) fleet.push_back(start("new" + std::to_string(i)));
  for (const Member& member : fleet) {
    EXPECT_EQ(finish(member), 0) << member.name << ": " << shown(member.err);
    EXPECT_TRUE(handedOver(member)) << member.name;
  }
  EXPECT_LE(world_.host().requestCount(kArchive), 2);
  EXPECT_EQ(entriesOf(world_.versionDir()), std::vector<std::string>{"vantrel"});
}

}  // namespace
}  // namespace vantrel::testing
