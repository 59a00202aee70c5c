// The clean-up of old version directories: which siblings of the launcher's
// own version directory go and which stay, a clean-up killed at every step,
// and a running binary whose directory goes.
#include "cache/old_versions.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "cache/backup.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/trace.h"
#include "lock/runtime_lock.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/processes.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::kBinary;
using testing::ScopedTempDir;

// Every age in these tests is a whole number of days. The rows at 29 and 31 days stand on either
// side of the clean-up's limit, so a change of that limit has to move both.
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr char kOwnVersion[] = "0.8.1";

// The ASSERT returns from this helper only, so a caller goes on after a failed mkdir, with the
// failure recorded.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Sets the modification time of `path` (not of a link's target) to `days`
// days before now.
void ageBy(const std::string& path, int64_t days) {
  // The clock gives milliseconds, while timespec wants seconds and nanoseconds: 1700000123456 ms
  // becomes 1700000123 s and 456 * 1000000 = 456000000 ns.
  const int64_t whenMs = platformWallClockMs() - days * kDayMs;
  const timespec when{static_cast<time_t>(whenMs / 1000), static_cast<long>(whenMs % 1000) * 1000000};
  const timespec times[2] = {when, when};
  // Creating, deleting or renaming an entry sets a directory's modification time to now, so ageing
  // has to be the last thing done to a directory.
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
  // Two pipes tie the processes together: the child reports over `ready` whether it got the lock,
  // then waits on `done`. The constructor returns only after a 'y', so the lock is held by another
  // live process from then on.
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
      // The child leaves through _exit, so it runs neither exit handlers nor destructors of the
      // test objects it inherited by the fork, such as the temporary directory.
      if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
      char byte;
      // Nothing is ever written to this pipe. The read returns 0 at end of file, which comes once
      // every copy of the write end is closed, including copies inherited by later forks; only an
      // interrupted read is repeated.
      while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (lock) ignoreError(releaseRuntimeSetLock(&*lock));  // the test is over by now
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    // The 'n' stands if the child dies before it answers: the parent has closed its own write end,
    // so the read then returns 0 and leaves the variable alone, and the constructor throws.
    char answer = 'n';
    while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (answer != 'y') throw std::runtime_error("the holder could not take the lock");
  }
  // Closing the pipe is the signal to release the lock. Waiting for the child afterwards makes
  // sure that the lock is released and no zombie is left when the destructor returns.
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
  // Unlike LockHolder's child, this one ends without calling releaseRuntimeSetLock, so the
  // directory keeps a lock record whose owner no longer runs.
  const int status = testing::runInChild([&]() { return acquireRuntimeSetLock(directory) ? 0 : 1; });
  ASSERT_EQ(testing::exitCodeOf(status), 0);
}

// treeListing of `directory` without the lock file and the transient names
// beside it, which a killed acquirer or holder leaves.
std::string listingWithoutLockNames(const std::string& directory) {
  std::string kept;
  const std::string listing = testing::treeListing(directory);
  for (size_t at = 0; at < listing.size();) {
    // Each line must end in a newline, the last one too: find would otherwise give npos, and npos
    // + 1 is 0, which sends the loop back to the start. For "ab\ncd\n" the ends are 3 and 6.
    const size_t end = listing.find('\n', at) + 1;
    const std::string line = listing.substr(at, end - at);
    // The prefix test drops the lock file itself and also names built on it, such as the lock name
    // followed by ".claim-" and a token.
    if (!line.starts_with(runtimeSetLockFileName)) kept += line;
    at = end;
  }
  return kept;
}

// One row of the table below: how to build an entry of the cache directory, and whether the
// clean-up is expected to remove it.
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
  // Declared after `root`, so destroyed before it: the holder releases its lock and ends while the
  // temporary directory still exists.
  std::vector<std::unique_ptr<LockHolder>> holders;
  std::map<std::string, std::string> before;
  for (const Sibling& sibling : siblings()) {
    sibling.make(cache, joinPath({cache, sibling.name}), holders);
    before[sibling.name] = testing::treeListing(joinPath({cache, sibling.name}));
  }
  // The directory exists only once the 0.6.0 row has been built, so this snapshot has to follow
  // the loop.
  const std::string elsewhere = testing::treeListing(root.at("elsewhere"));

  const std::vector<Error> failures = removeOldVersionDirectories(cache, kOwnVersion, kBinary);
  // Staying by a rule is not an error: the locked, foreign-looking and young siblings must all be
  // passed over without a report.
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
  // Comparing all names, not just those of the table, also catches a directory that was renamed
  // for removal but not deleted.
  EXPECT_EQ(testing::entryNames(cache), expected);
}

TEST(OldVersionsTest, AnotherUsersDirectoryStays) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  // Where the other user can make a directory of their own.
  makeDir(cache);
  // A separate chmod is needed because the umask trims the mode given to mkdir.
  ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
  const std::string theirs = joinPath({cache, "0.7.0"});
  const testing::IsolatedRun made = testing::runAsNobody([&]() -> std::string {
    if (::mkdir(theirs.c_str(), 0755) != 0) return "mkdir failed";
    testing::writeFile(joinPath({theirs, kBinary}), testing::goodBinary("theirs"), 0755);
    return "made";
  });
  if (!made.ran) GTEST_SKIP() << made.reason;
  ASSERT_EQ(made.answer, "made");
  // The cache gets its usual mode back before the clean-up, so that the owner of 0.7.0 is what
  // sets this case apart from the removed row of the same name.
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
  // The whole cache directory is the read-only mount: a mount point at the
  // sibling itself would be kept without a word.
  const testing::IsolatedRun run = testing::runWithReadOnlyDirectory(cache, [&]() {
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
  // A removal name is the prefix, a release version, a hyphen and a token of 32 characters. The
  // version may contain hyphens itself, as in the next line, where "0.7.0-rc-1" is the version, so
  // the token has to be taken off the end. The refused names have an uppercase token, no valid
  // version, no hyphen before the token, and an empty version.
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
  // Both hooks feed one counter, so steps are numbered in the order they happen. The hooks keep a
  // pointer to this object and are not reset, so it must live as long as anything in the child may
  // call them.
  explicit KillSwitch(int killAt) : killAt_(killAt) {
    runtimeSetLockOwnerReadObserver = [this]() { step(); };
    oldVersionRemovalObserver = [this]() { step(); };
  }
  void step() {
    // Counting starts at 1: killAt 1 stops at the first step, and a killAt beyond the last step
    // lets the clean-up finish.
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
    // Binary, backup and stage file together give the clean-up several things to delete, and so
    // several points at which a kill leaves a partly emptied directory.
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
    // Not being killed means that killAt lies past the last step. The loop ends after this round,
    // but the checks below still apply to the finished result.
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
      // The content must be complete as long as the old name exists: deletion may begin only after
      // the directory has been moved to its marked name.
      EXPECT_EQ(listingWithoutLockNames(old), content);
      seen.insert("whole");
    } else {
      EXPECT_LE(marked.size(), 1u);
      seen.insert(marked.empty() ? "gone" : "marked");
    }

    // The next clean-up runs when the age of the directory, refreshed by
    // the killed attempt's lock, has passed once more.
    auto later = testing::replaceHook(oldVersionClock, []() { return platformWallClockMs() + 31 * kDayMs; });
    // This run may meet the dead child's lock or a marked directory, and has to deal with either
    // without an error.
    EXPECT_TRUE(removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty());
    EXPECT_EQ(testing::entryNames(cache), (std::vector<std::string>{kOwnVersion, "data"}));
    EXPECT_EQ(testing::treeListing(joinPath({cache, kOwnVersion})) + testing::treeListing(joinPath({cache, "data"})),
              others);
  }
  EXPECT_TRUE(finished) << "the clean-up never finished within " << kMaxSteps << " steps";
  // All three outcomes must occur, otherwise the kill points no longer cover the time before,
  // during and after the deletion.
  EXPECT_EQ(seen, (std::set<std::string>{"whole", "marked", "gone"}));
}

// Another program of the same user changes the cache at one step of the
// clean-up; whatever it changes, the clean-up removes only what it judged
// and touches nothing outside the cache.
class OldVersionRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDir(cache);
    makeDir(outside);
    testing::writeFile(joinPath({outside, "precious.txt"}), "the user's own");
    makeVersion(old);
    testing::makeBackup(old, testing::retiredBackup('1', testing::goodBinary("previous")));
    ageBy(old, 31);
  }
  // Runs `change` at the n-th call of `hook` (1-based) during one clean-up.
  template <class Hook>
  std::vector<Error> cleanUpChangingAt(Hook& hook, int n, std::function<void()> change) {
    int calls = 0;
    auto replaced = testing::replaceHook(hook, [&] {
      if (++calls == n) change();
      if constexpr (std::is_same_v<Hook, std::function<Status()>>) return Status();
    });
    return removeOldVersionDirectories(cache, kOwnVersion, kBinary);
  }
  // Moves `from` to `to` (within the test's tree).
  static void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  }
  std::vector<std::string> markedNames() const {
    std::vector<std::string> marked;
    for (const std::string& name : testing::entryNames(cache)) {
      if (oldVersionRemovalName(name)) marked.push_back(name);
    }
    return marked;
  }

  ScopedTempDir root;
  const std::string cache = root.at("cache");
  const std::string old = joinPath({cache, "0.7.0"});
  const std::string outside = root.at("outside");
  const std::string elsewhere = root.at("elsewhere");
};

TEST_F(OldVersionRaceTest, ASiblingSwappedForALinkWhileItsLockIsTakenLosesNothingOutside) {
  // Outside the cache, a directory at the lock's name that would pass for
  // a stale directory-form lock.
  makeDir(joinPath({outside, runtimeSetLockFileName}));
  testing::writeFile(joinPath({outside, runtimeSetLockFileName, "precious.txt"}), "the user's own");
  ageBy(joinPath({outside, runtimeSetLockFileName}), 31);
  const std::string listing = testing::treeListing(outside);
  const auto failures = cleanUpChangingAt(runtimeSetLockClaimObserver, 1, [&] {
    move(old, elsewhere);
    ASSERT_EQ(::symlink(outside.c_str(), old.c_str()), 0);
  });
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(testing::treeListing(outside), listing);
  EXPECT_TRUE(testing::pathExists(joinPath({elsewhere, kBinary})));
}

TEST_F(OldVersionRaceTest, AUsersDirectoryAtTheLocksNameKeepsTheSibling) {
  for (const bool fromTheStart : {true, false}) {
    SCOPED_TRACE(fromTheStart ? "there from the start" : "put there while the lock is taken");
    const std::string lockName = joinPath({old, runtimeSetLockFileName});
    auto place = [&] {
      makeDir(lockName);
      testing::writeFile(joinPath({lockName, "precious.txt"}), "the user's own");
      ageBy(lockName, 31);
    };
    if (fromTheStart) place();
    ageBy(old, 31);
    const auto failures = fromTheStart ? removeOldVersionDirectories(cache, kOwnVersion, kBinary)
                                       : cleanUpChangingAt(runtimeSetLockClaimObserver, 1, place);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(testing::readFile(joinPath({lockName, "precious.txt"})), "the user's own");
    EXPECT_TRUE(testing::pathExists(joinPath({old, kBinary})));
    EXPECT_TRUE(markedNames().empty());
    ASSERT_EQ(::unlink(joinPath({lockName, "precious.txt"}).c_str()), 0);
    ASSERT_EQ(::rmdir(lockName.c_str()), 0);
  }
}

// The removal observer runs before each change: 1 the rename (after the
// last check of the name), 2 the first member of the transaction, and so on.
TEST_F(OldVersionRaceTest, WhatChangesBeforeARemovalIsKept) {
  const std::string transactionName = testing::entryNames(old).front();
  ASSERT_TRUE(transactionName.starts_with(".zelk-runtime-backup-")) << transactionName;
  auto markedPath = [&] {
    const auto marked = markedNames();
    return marked.empty() ? old : joinPath({cache, marked.front()});
  };
  auto firstMember = [&] {
    return joinPath(
        {markedPath(), transactionName, testing::entryNames(joinPath({markedPath(), transactionName})).front()});
  };
  std::string swappedMember;
  const struct {
    const char* name;
    int at;
    std::function<void()> change;
    std::function<void()> check;
  } cases[] = {
      {"a file written into the transaction", 1,
       [&] {
         testing::writeFile(joinPath({markedPath(), transactionName, "written-later"}), "the user's own");
       },
       [&] {
         EXPECT_EQ(testing::readFile(joinPath({markedPath(), transactionName, "written-later"})), "the user's own");
       }},
      {"a user's directory swapped in for the transaction", 1,
       [&] {
         move(joinPath({markedPath(), transactionName}), joinPath({elsewhere + "-transaction"}));
         makeDir(joinPath({markedPath(), transactionName}));
         testing::writeFile(joinPath({markedPath(), transactionName, "precious.txt"}), "the user's own");
       },
       [&] {
         EXPECT_EQ(testing::readFile(joinPath({markedPath(), transactionName, "precious.txt"})), "the user's own");
       }},
      {"a user's file swapped in for a member just before its removal", 2,
       [&] {
         swappedMember = firstMember();
         testing::writeFile(root.at("users-file"), "the user's own");
         move(root.at("users-file"), swappedMember);
       },
       [&] { EXPECT_EQ(testing::readFile(swappedMember), "the user's own"); }},
      {"a user's directory moved in for the sibling just before its rename", 1,
       [&] {
         move(old, elsewhere);
         makeDir(old);
         testing::writeFile(joinPath({old, "precious.txt"}), "the user's own");
       },
       [&] {
         EXPECT_EQ(testing::readFile(joinPath({old, "precious.txt"})), "the user's own");
         EXPECT_TRUE(markedNames().empty()) << "the user's directory was left renamed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Error> failures = cleanUpChangingAt(oldVersionRemovalObserver, c.at, c.change);
    c.check();
    // Changing what was judged is not the clean-up's failure to report
    // only when it kept the entry before acting; otherwise one line says it.
    EXPECT_LE(failures.size(), 1u);
    // Start again from a fresh tree for the next case.
    for (const std::string& tree : {cache, outside, elsewhere, elsewhere + "-transaction"}) {
      ASSERT_TRUE(platformRemoveAll(tree));
    }
    SetUp();
  }
}

TEST(OldVersionsTest, AFutureTimeOfAnySizeNeverQualifies) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  makeDir(cache);
  const struct {
    const char* name;
    int64_t seconds;  // since the epoch
  } cases[] = {
      {"0.7.0", 4102444800},        // 2100
      {"0.7.1", 10445000000},       // 2300, past 2262 where nanoseconds overflow 64 bits
      {"0.7.2", 13569465600},       // 2400
      {"0.7.3", 15000000000},       // 2445, near what ext4 keeps
      {"0.7.4", INT64_MAX / 1000},  // far beyond milliseconds in 64 bits
  };
  for (const auto& c : cases) {
    const std::string path = joinPath({cache, c.name});
    makeVersion(path);
    const timespec when{static_cast<time_t>(c.seconds), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  EXPECT_TRUE(removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty());
  for (const auto& c : cases) {
    const std::string path = joinPath({cache, c.name});
    auto status = platformLstat(path);
    ASSERT_TRUE(status);
    if (status->record().st_mtim.tv_sec != c.seconds) continue;  // the file system cannot keep the time
    EXPECT_TRUE(testing::pathExists(joinPath({path, kBinary}))) << c.name << " was removed";
  }
}

TEST(OldVersionsTest, NothingOnAnotherMountIsEnteredOrRemoved) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  makeDir(cache);
  const std::string source = root.at("source");
  makeVersion(source);
  ageBy(source, 31);
  if (const std::string why = testing::mountsCannotBeToldAt(root.path()); !why.empty()) GTEST_SKIP() << why;
  const std::string listing = testing::treeListing(source);
  const std::string mounted = joinPath({cache, std::string(oldVersionRemovalPrefix) + "0.7.0-" + std::string(32, 'a')});
  const std::string versionNamed = joinPath({cache, "0.7.0"});
  const testing::IsolatedRun run = testing::runIsolated(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "mounts are not allowed here (unshare)";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts are not allowed here";
        for (const std::string& at : {mounted, versionNamed}) {
          if (::mkdir(at.c_str(), 0755) != 0) return "mkdir failed";
          if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mounts are not allowed";
        }
        return "";
      },
      [&]() -> std::string {
        std::string answer;
        for (const Error& failure : removeOldVersionDirectories(cache, kOwnVersion, kBinary)) {
          answer += failure.message() + "\n";
        }
        return answer + (testing::pathExists(mounted) && testing::pathExists(versionNamed) ? "both kept" : "gone");
      });
  if (!run.ran) GTEST_SKIP() << run.reason;
  EXPECT_EQ(run.answer, "both kept");
  EXPECT_EQ(testing::treeListing(source), listing);
}

// Runs one clean-up in a child that traces into a file, and returns the trace.
std::string tracedCleanUp(const std::string& cache, const std::string& traceFile) {
  const testing::IsolatedRun run = testing::runIsolated(
      [&]() -> std::string {
        const int fd = ::open(traceFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return "cannot redirect standard error";
        detail::traceSetting = 1;
        return "";
      },
      [&]() -> std::string {
        return removeOldVersionDirectories(cache, kOwnVersion, kBinary).empty() ? "" : "failed";
      });
  return run.ran && run.answer.empty() ? testing::readFile(traceFile) : "not run: " + run.reason + run.answer;
}

TEST(OldVersionsTest, ARunRemovesAFewAndLeavesTheRestForLaterRuns) {
  ScopedTempDir root;
  const std::string cache = root.at("cache");
  makeDir(cache);
  for (int i = 0; i < 11; ++i) {
    const std::string path = joinPath({cache, "0.1." + std::to_string(i)});
    makeVersion(path);
    ageBy(path, 31);
  }
  auto remaining = [&] { return testing::entryNames(cache).size(); };
  std::string trace = tracedCleanUp(cache, root.at("trace"));
  EXPECT_EQ(remaining(), 3u);
  EXPECT_NE(trace.find("old versions: 3 not looked at, left for a later run (8 removed in this run)"),
            std::string::npos)
      << trace;
  trace = tracedCleanUp(cache, root.at("trace"));
  EXPECT_EQ(remaining(), 0u);
  EXPECT_EQ(trace.find("left for a later run"), std::string::npos) << trace;

  // Time bounds the work too: on a clock that moves 60 ms at each reading
  // (one at the start, one before each sibling), the first sibling starts
  // at 60 ms, and the second would start at 120 ms, past the 100 ms.
  for (int i = 0; i < 4; ++i) {
    const std::string path = joinPath({cache, "0.2." + std::to_string(i)});
    makeVersion(path);
    ageBy(path, 31);
  }
  int64_t now = 0;
  auto clock = testing::replaceHook(oldVersionElapsedClock, [&] { return now += 60; });
  trace = tracedCleanUp(cache, root.at("trace"));
  EXPECT_EQ(remaining(), 3u);
  EXPECT_NE(trace.find("old versions: 3 not looked at, left for a later run (100ms spent)"), std::string::npos)
      << trace;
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
  // On Unix, unlinking a running executable removes only its name; the file itself lives on until
  // the process ends.
  EXPECT_FALSE(testing::pathExists(old));
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  int waitStatus = 0;
  ASSERT_EQ(::waitpid(running, &waitStatus, 0), running);
  // With SIGTERM being 15, the expected code is 143.
  EXPECT_EQ(testing::exitCodeOf(waitStatus), 128 + SIGTERM);
  // The report comes from the program's own signal handling, so it shows that the program was
  // still executing after its file was unlinked, and that it received exactly one signal.
  EXPECT_EQ(testing::readFile(report), std::to_string(SIGTERM) + "\n");
}

}  // namespace
}  // namespace vantrel
