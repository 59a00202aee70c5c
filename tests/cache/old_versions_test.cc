// The clean-up of old version directories: which siblings of the launcher's
// own version directory go and which stay, a clean-up killed at every step,
// and a running binary whose directory goes.
#include "cache/old_versions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cache/backup.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/processes.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::kBinary;
using testing::ScopedTempDir;

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr char kOwnVersion[] = "0.8.1";

void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Sets the modification time of `path` (not of a link's target) to `days`
// days before now.
void ageBy(const std::string& path, int64_t days) {
  const int64_t whenMs = platformWallClockMs() - days * kDayMs;
  const timespec when{static_cast<time_t>(whenMs / 1000), static_cast<long>(whenMs % 1000) * 1000000};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A version directory as a launcher leaves it: the binary alone.
void makeVersion(const std::string& path) {
  makeDir(path);
  testing::writeFile(joinPath({path, kBinary}), testing::goodBinary(path), 0755);
}

// A process that holds the lock of a directory until the test ends it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& directory) {
    int ready[2];
    int done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      auto lock = acquireRuntimeSetLock(directory);
      const char answer = lock ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
      char byte;
      while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (lock) ignoreError(releaseRuntimeSetLock(&*lock));  // the test is over by now
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char answer = 'n';
    while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (answer != 'y') throw std::runtime_error("the holder could not take the lock");
  }
  ~LockHolder() {
    ::close(done_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

// Leaves the lock of `directory` to a process that has ended without
// releasing it.
void leaveDeadLock(const std::string& directory) {
  const int status = testing::runInChild([&]() { return acquireRuntimeSetLock(directory) ? 0 : 1; });
  ASSERT_EQ(testing::exitCodeOf(status), 0);
}

// treeListing of `directory` without the lock file and the transient names
// beside it, which a killed acquirer or holder leaves.
std::string listingWithoutLockNames(const std::string& directory) {
  std::string kept;
  const std::string listing = testing::treeListing(directory);
  for (size_t at = 0; at < listing.size();) {
    const size_t end = listing.find('\n', at) + 1;
    const std::string line = listing.substr(at, end - at);
    if (!line.starts_with(runtimeSetLockFileName)) kept += line;
    at = end;
  }
  return kept;
}

struct Sibling {
  const char* name;
  // Builds the entry `name` in `cache`, which the test has created; may
  // keep a process of its own going for the rest of the test.
  std::function<void(const std::string& cache, const std::string& path, std::vector<std::unique_ptr<LockHolder>>&)>
      make;
  bool removed;
};

const std::vector<Sibling>& siblings() {
  static const std::vector<Sibling> table = {
      {"0.7.0",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 31);
       },
       true},
      {"0.7.1-rc.1",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 400);
       },
       true},
      {"0.7.2",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 29);
       },
       false},
      {"0.7.3",
       [](auto&, const std::string& path, auto& holders) {
         makeVersion(path);
         holders.push_back(std::make_unique<LockHolder>(path));
         ageBy(path, 31);
       },
       false},
      // A dead holder's lock is reclaimed, and its leftovers are this
      // system's names.
      {"0.7.4",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         leaveDeadLock(path);
         testing::writeFile(joinPath({path, ".zelk-runtime-stage-12345"}), "partial", 0600);
         testing::writeFile(joinPath({path, std::string(runtimeSetLockFileName) + ".claim-" + std::string(32, 'a')}),
                            "", 0600);
         testing::writeFile(joinPath({path, sharedDownloadClaimName}), "", 0644);
         ageBy(path, 31);
       },
       true},
      {"0.6.0",
       [](const std::string& cache, const std::string& path, auto&) {
         const std::string target = joinPath({dirName(cache), "elsewhere"});
         makeVersion(target);
         ageBy(target, 31);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         ageBy(path, 31);
       },
       false},
      {"0.6.1",
       [](auto&, const std::string& path, auto&) {
         testing::writeFile(path, "a file, not a directory");
         ageBy(path, 31);
       },
       false},
      {"0.6.2",
       [](auto&, const std::string& path, auto&) {
         makeDir(path);
         ageBy(path, 31);
       },
       false},
      {"0.6.3",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         testing::writeFile(joinPath({path, "notes.txt"}), "the user's own");
         ageBy(path, 31);
       },
       false},
      {"0.6.4",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         makeDir(joinPath({path, "cache"}));
         ageBy(path, 31);
       },
       false},
      {"data",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 31);
       },
       false},
      {"1.2.3.bak",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 31);
       },
       false},
      {"v1.2.3",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 31);
       },
       false},
      // A backup transaction left by an interrupted publication, and
      // nothing else: removed with the directory.
      {"0.5.0",
       [](auto&, const std::string& path, auto&) {
         makeDir(path);
         testing::makeBackup(path, testing::retiredBackup('1', testing::goodBinary("previous")));
         ageBy(path, 31);
       },
       true},
      {"0.5.1",
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         const std::string backup = testing::makeBackup(path, testing::openBackup('2', std::nullopt));
         testing::writeFile(joinPath({backup, "stray"}), "not a member");
         ageBy(path, 31);
       },
       false},
      {"0.5.2",
       [](auto&, const std::string& path, auto&) {
         makeDir(path);
         testing::makeBackup(path, testing::retiredBackup('3', testing::goodBinary("previous")));
         testing::writeFile(joinPath({path, "config.toml"}), "the user's own");
         ageBy(path, 31);
       },
       false},
      {kOwnVersion,
       [](auto&, const std::string& path, auto&) {
         makeVersion(path);
         ageBy(path, 31);
       },
       false},
  };
  return table;
}

TEST(OldVersionsTest, EachSiblingGoesOrStaysByItsOwnRule) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  makeDir(cache);
  std::vector<std::unique_ptr<LockHolder>> holders;
  std::map<std::string, std::string> before;
  for (const Sibling& sibling : siblings()) {
    sibling.make(cache, joinPath({cache, sibling.name}), holders);
    before[sibling.name] = testing::treeListing(joinPath({cache, sibling.name}));
  }
  const std::string elsewhere = testing::treeListing(root.at("elsewhere"));

  const std::vector<Error> failures = removeOldVersionDirectories(cache, kOwnVersion, kBinary);
  for (const Error& failure : failures) ADD_FAILURE() << failure.message();

  for (const Sibling& sibling : siblings()) {
    SCOPED_TRACE(sibling.name);
    const std::string path = joinPath({cache, sibling.name});
    if (sibling.removed) {
      EXPECT_FALSE(testing::pathExists(path));
    } else {
      ASSERT_TRUE(testing::pathExists(path));
      EXPECT_EQ(testing::treeListing(path), before[sibling.name]);
    }
  }
  EXPECT_EQ(testing::treeListing(root.at("elsewhere")), elsewhere);
  // Nothing marked for removal is left behind.
  std::vector<std::string> expected;
  for (const Sibling& sibling : siblings()) {
    if (!sibling.removed) expected.push_back(sibling.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::entryNames(cache), expected);
}

TEST(OldVersionsTest, AnotherUsersDirectoryStays) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  // Where the other user can make a directory of their own.
  makeDir(cache);
  ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
  const std::string theirs = joinPath({cache, "0.7.0"});
  const testing::IsolatedRun made = testing::runAsNobody([&]() -> std::string {
    if (::mkdir(theirs.c_str(), 0755) != 0) return "mkdir failed";
    testing::writeFile(joinPath({theirs, kBinary}), testing::goodBinary("theirs"), 0755);
    return "made";
  });
  if (!made.ran) GTEST_SKIP() << made.reason;
  ASSERT_EQ(made.answer, "made");
  ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
  ageBy(theirs, 31);
  const std::string listing = testing::treeListing(theirs);

  EXPECT_TRUE(removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty());
  EXPECT_EQ(testing::treeListing(theirs), listing);
}

TEST(OldVersionsTest, ADirectoryThatCannotBeChangedGetsOneErrorAndStays) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  makeDir(cache);
  const std::string old = joinPath({cache, "0.7.0"});
  makeVersion(old);
  ageBy(old, 31);
  const std::string listing = testing::treeListing(old);
  const testing::IsolatedRun run = testing::runWithReadOnlyDirectory(old, [&]() {
    const std::vector<Error> failures = removeOldVersionDirectories(cache, kOwnVersion, kBinary);
    std::string answer;
    for (const Error& failure : failures) answer += failure.message() + "\n";
    return answer;
  });
  if (!run.ran) GTEST_SKIP() << run.reason;
  EXPECT_EQ(run.answer.rfind(std::string(oldVersionNotRemovedPhrase) + old + ": ", 0), 0u) << run.answer;
  EXPECT_NE(run.answer.find("Read-only file system"), std::string::npos) << run.answer;
  EXPECT_EQ(std::count(run.answer.begin(), run.answer.end(), '\n'), 1) << run.answer;
  EXPECT_EQ(testing::treeListing(old), listing);
}

TEST(OldVersionsTest, NamesOfReleaseVersions) {
  struct Case {
    const char* name;
    bool version;
  };
  const Case cases[] = {
      {"0.8.1", true},       {"10", true},          {"1.2.3-rc.1", true}, {"1.2.3-beta-2", true},
      {"1.2.3-RC1", true},   {"", false},           {"1.", false},        {".1", false},
      {"1..2", false},       {"1.2.3-", false},     {"1.2.3.bak", false}, {"v1.2.3", false},
      {"1.2.3-rc_1", false}, {"1.2.3-rc 1", false}, {"data", false},      {"1.2.3/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(releaseVersionName(c.name), c.version) << c.name;

  const std::string token(32, 'a');
  EXPECT_TRUE(oldVersionRemovalName(std::string(oldVersionRemovalPrefix) + "0.7.0-" + token));
  EXPECT_TRUE(oldVersionRemovalName(std::string(oldVersionRemovalPrefix) + "0.7.0-rc-1-" + token));
  EXPECT_FALSE(oldVersionRemovalName(std::string(oldVersionRemovalPrefix) + "0.7.0-" + std::string(32, 'A')));
  EXPECT_FALSE(oldVersionRemovalName(std::string(oldVersionRemovalPrefix) + "data-" + token));
  EXPECT_FALSE(oldVersionRemovalName(std::string(oldVersionRemovalPrefix) + "0.7.0" + token));
  EXPECT_FALSE(oldVersionRemovalName(std::string(oldVersionRemovalPrefix) + "-" + token));
}

// Stops the process at its n-th step: every read of a lock's owner record
// (each ownership check, acquisition and release) and every change the
// clean-up makes. Installed in a forked child only.
class KillSwitch {
 public:
  explicit KillSwitch(int killAt) : killAt_(killAt) {
    runtimeSetLockOwnerReadObserver = [this]() { step(); };
    oldVersionRemovalObserver = [this]() { step(); };
  }
  void step() {
    if (++steps_ == killAt_) testing::killSelf();
  }

 private:
  int killAt_;
  int steps_ = 0;
};

TEST(OldVersionsTest, AKilledCleanUpLeavesTheDirectoryWholeOrMarkedAndTheNextOneFinishesIt) {
  constexpr int kMaxSteps = 200;
  bool finished = false;
  std::set<std::string> seen;
  for (int killAt = 1; killAt <= kMaxSteps && !finished; ++killAt) {
    SCOPED_TRACE("killed at step " + std::to_string(killAt));
    ScopedTempDir root;
    const std::string cache = root.at("cache");
    makeDir(cache);
    makeVersion(joinPath({cache, kOwnVersion}));
    makeVersion(joinPath({cache, "data"}));
    const std::string old = joinPath({cache, "0.7.0"});
    makeVersion(old);
    testing::makeBackup(old, testing::retiredBackup('1', testing::goodBinary("previous")));
    testing::writeFile(joinPath({old, ".zelk-runtime-stage-7"}), "partial", 0600);
    ageBy(old, 31);
    const std::string others =
        testing::treeListing(joinPath({cache, kOwnVersion})) + testing::treeListing(joinPath({cache, "data"}));
    const std::string content = listingWithoutLockNames(old);

    const int status = testing::runInChild([&]() {
      KillSwitch kill(killAt);
      return removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty() ? 0 : 1;
    });
    if (!testing::killedBySigkill(status)) {
      ASSERT_EQ(testing::exitCodeOf(status), 0) << "the clean-up failed without being killed";
      finished = true;
    }

    // Either the version directory is as it was, lock leftovers of the
    // killed process aside, or it is gone and at most a marked directory
    // holds what is left of it.
    std::vector<std::string> marked;
    for (const std::string& name : testing::entryNames(cache)) {
      if (oldVersionRemovalName(name)) marked.push_back(name);
    }
    if (testing::pathExists(old)) {
      EXPECT_TRUE(marked.empty());
      EXPECT_EQ(listingWithoutLockNames(old), content);
      seen.insert("whole");
    } else {
      EXPECT_LE(marked.size(), 1u);
      seen.insert(marked.empty() ? "gone" : "marked");
    }

    // The next clean-up runs when the age of the directory, refreshed by
    // the killed attempt's lock, has passed once more.
    auto later = testing::replaceHook(oldVersionClock, []() { return platformWallClockMs() + 31 * kDayMs; });
    EXPECT_TRUE(removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty());
    EXPECT_EQ(testing::entryNames(cache), (std::vector<std::string>{kOwnVersion, "data"}));
    EXPECT_EQ(testing::treeListing(joinPath({cache, kOwnVersion})) + testing::treeListing(joinPath({cache, "data"})),
              others);
  }
  EXPECT_TRUE(finished) << "the clean-up never finished within " << kMaxSteps << " steps";
  EXPECT_EQ(seen, (std::set<std::string>{"whole", "marked", "gone"}));
}

TEST(OldVersionsTest, ABinaryRunningFromARemovedDirectoryKeepsRunning) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  makeDir(cache);
  const std::string old = joinPath({cache, "0.7.0"});
  makeDir(old);
  testing::writeFile(joinPath({old, kBinary}), testing::readFile(VANTREL_TEST_STANDIN), 0755);
  const std::string report = root.at("signals");
  const std::string ready = root.at("ready");
  // The long sleep is what keeps the program running; the test ends it.
  const pid_t running = testing::startProgram(
      {joinPath({old, kBinary}), "run"},
      testing::environmentWith(
          {"VANTREL_STANDIN_SIGNALS=" + report, "VANTREL_STANDIN_SLEEP_MS=600000", "VANTREL_STANDIN_READY=" + ready}));
  // The program reports its handlers in place.
  ASSERT_TRUE(testing::awaitPath(ready, 60000)) << "the program never got ready";
  ageBy(old, 31);

  EXPECT_TRUE(removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty());
  EXPECT_FALSE(testing::pathExists(old));
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  int waitStatus = 0;
  ASSERT_EQ(::waitpid(running, &waitStatus, 0), running);
  EXPECT_EQ(testing::exitCodeOf(waitStatus), 128 + SIGTERM);
  EXPECT_EQ(testing::readFile(report), std::to_string(SIGTERM) + "\n");
}

}  // namespace
}  // namespace vantrel
