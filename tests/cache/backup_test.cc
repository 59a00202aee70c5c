/*
 * Runs the backup transaction functions against real directories and checks both the errors they
 * return and what they leave on disk. The fixture takes the directory's lock before a test and
 * gives it back afterwards. The usual path is to build a transaction by hand with makeBackup, read
 * it back through inspect(), and pass that snapshot with the lock to cleanup or restore. Changing
 * a file between the inspection and the later call is how a refusal is provoked. Listings taken
 * before and after a call show whether it changed anything, and replaced hooks let a test act in
 * the middle of an operation.
 */
#include "cache/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/staged_copy.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/text.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::BackupLayout;
using testing::kBackupMemberChangedMessage;
using testing::kBackupRestoreChangedMessage;
using testing::kBinary;
using testing::kUnsafeBackupMarkerMessage;
using testing::kUnsafeBackupMemberMessage;
using testing::kUnsafeBackupMessage;
using testing::kUnsafeTargetMessage;
using testing::ScopedTempDir;

// A version directory whose lock this test holds.
class BackupTest : public ::testing::Test {
 protected:
  // holdLock throws when the lock cannot be taken, which fails the test before its body runs.
  void SetUp() override { lock_ = testing::holdLock(dir_.path()); }
  // Tests that take the lock away expect this release to fail; the lock's
  // own tests prove the release itself.
  void TearDown() override { ignoreError(releaseRuntimeSetLock(&lock_)); }

  // Turns an inspection error into an exception, so callers can use the result directly. The
  // result is a snapshot: its digests describe the files as they were at this call, and later
  // edits on disk do not reach it.
  runtimeBackupTransaction inspect(char digit) {
    auto backup = inspectRuntimeBackupDirectory(dir_.path(), testing::backupName(digit), kBinary);
    if (!backup) throw std::runtime_error(backup.error().message());
    return *backup;
  }
  std::string listing() { return testing::listingWithoutLock(dir_.path()); }

  // Declared before the lock so that it is destroyed after it; TearDown runs while both still
  // exist.
  ScopedTempDir dir_;
  runtimeSetLock lock_;
};

Digest digestOf(const std::string& content) { return *sha256Of(content); }

// Sixteen bytes are 32 hex digits, so 31, 33 and 34 digits fail although each digit is valid. At
// the right length, one upper-case F or one g, the letter just past f, is enough to refuse the
// name. The leading x shows that the prefix must stand at the very start.
TEST(BackupNameTest, AcceptsOnlyThePrefixAndSixteenLowerCaseHexBytes) {
  const std::string prefix = runtimeBackupPrefix;
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {prefix + "0123456789abcdef0123456789abcdef", true},
      {prefix + "0123456789ABCDEF0123456789ABCDEF", false},
      {prefix + "0123456789abcdef0123456789abcdeF", false},
      {prefix + std::string(31, 'a'), false},
      {prefix + std::string(33, 'a'), false},
      {prefix + std::string(34, 'a'), false},
      {prefix + std::string(31, 'a') + "g", false},
      {prefix, false},
      {".zelk-runtime-backup" + std::string(33, 'a'), false},
      {"x" + prefix + std::string(32, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(runtimeBackupDirectoryName(c.name), c.valid) << c.name;
}

TEST_F(BackupTest, ReservesPrivateEmptyTransactionsUnderFreshNames) {
  auto first = createRuntimeBackupDirectory(dir_.path());
  auto second = createRuntimeBackupDirectory(dir_.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The returned value is a full path: its parent is the version directory and its last component
  // must pass the name check above.
  for (const std::string& path : {*first, *second}) {
    EXPECT_EQ(dirName(path), dir_.path());
    EXPECT_TRUE(runtimeBackupDirectoryName(baseName(path))) << path;
    EXPECT_EQ(testing::fileMode(path), 0700u);
    EXPECT_TRUE(testing::entryNames(path).empty());
  }
  // A missing parent is reported as ENOENT rather than created on the way.
  auto missing = createRuntimeBackupDirectory(dir_.at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ENOENT));
}

TEST_F(BackupTest, MarkersAreEmptyPrivateAndCreatedOnce) {
  // The default layout has neither markers nor a member, so the marker created next is the first
  // entry in the directory.
  const std::string backup = testing::makeBackup(dir_.path(), {});
  ASSERT_TRUE(createRuntimeBackupMarker(backup, runtimeBackupRetiredMarker).has_value());
  const std::string marker = joinPath({backup, runtimeBackupRetiredMarker});
  EXPECT_EQ(testing::fileMode(marker), 0600u);
  EXPECT_EQ(testing::readFile(marker), "");
  // The second attempt must fail with EEXIST: creation is exclusive and does not quietly accept a
  // marker that is already there.
  auto again = createRuntimeBackupMarker(backup, runtimeBackupRetiredMarker);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(EEXIST));
}

TEST_F(BackupTest, InspectionReadsMarkersAndMemberDigests) {
  // Covers the four combinations of the two markers. The last row has an empty string as its
  // member, which is a file of zero bytes and must be reported with a digest, unlike nullopt,
  // where no file exists.
  struct Case {
    BackupLayout layout;
  } cases[] = {
      {{'1', false, false, std::nullopt}},
      {{'2', true, false, "previous binary"}},
      {{'3', false, true, std::nullopt}},
      {{'4', true, true, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.tokenDigit);
    const std::string path = testing::makeBackup(dir_.path(), c.layout);
    const runtimeBackupTransaction backup = inspect(c.layout.tokenDigit);
    EXPECT_EQ(backup.path, path);
    EXPECT_EQ(backup.retired, c.layout.retired);
    EXPECT_EQ(backup.cleanupOnly, c.layout.cleanupOnly);
    ASSERT_EQ(backup.files.size(), c.layout.member ? 1u : 0u);
    if (c.layout.member) {
      EXPECT_EQ(backup.files.at(kBinary).path, joinPath({path, kBinary}));
      EXPECT_EQ(backup.files.at(kBinary).digest, digestOf(*c.layout.member));
    }
  }
}

// Created as 9, 1, a, 5 and expected as 1, 5, 9, a, because digits come before letters in byte
// order. The expected order therefore cannot come from the order of creation.
TEST_F(BackupTest, ListingInspectsValidNamesInByteOrderAndIgnoresOthers) {
  for (char digit : {'9', '1', 'a', '5'}) testing::makeBackup(dir_.path(), {digit, false, false, std::nullopt});
  const std::string prefix = runtimeBackupPrefix;
  for (const std::string& name :
       {prefix + std::string(32, 'A'), prefix + std::string(31, '1'), prefix + std::string(31, '1') + "x"}) {
    // Made with mkdir directly because makeBackup builds names with exactly 32 repeated
    // characters. These carry the prefix but fail the name rule, so they are skipped, where a bad
    // entry under a valid name is an error.
    ASSERT_EQ(::mkdir(dir_.at(name).c_str(), 0700), 0);
  }
  testing::writeFile(dir_.at(prefix + std::string(33, '2')), "not a transaction");
  const std::string before = listing();

  auto backups = listRuntimeBackupDirectories(dir_.path(), kBinary);
  ASSERT_TRUE(backups.has_value()) << backups.error().message();
  std::vector<std::string> names;
  for (const auto& backup : *backups) names.push_back(baseName(backup.path));
  EXPECT_EQ(names, (std::vector<std::string>{testing::backupName('1'), testing::backupName('5'),
                                             testing::backupName('9'), testing::backupName('a')}));
  EXPECT_EQ(listing(), before);
}

TEST_F(BackupTest, UnsafeEntriesFailTheListingWithoutChangingAnything) {
  const std::string name = testing::backupName('7');
  const std::string path = dir_.at(name);
  const std::string member = joinPath({path, kBinary});
  // The build steps are stored and run one at a time in the loop below, which is why all rows can
  // share the same transaction path.
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {"regular file under a transaction name", [&] { testing::writeFile(path, "x"); }, kUnsafeBackupMessage + path},
      {"symbolic link under a transaction name",
       [&] {
         // The link points to a real 0700 directory, so the refusal is due to the link itself and
         // not to a missing or unsuitable target.
         ASSERT_EQ(::mkdir(dir_.at("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(dir_.at("elsewhere").c_str(), path.c_str()), 0);
       },
       kUnsafeBackupMessage + path},
      {"stray file",
       [&] {
         // The marker and the member are both valid here, so the unexpected name alone causes the
         // refusal, even though that file is empty.
         testing::makeBackup(dir_.path(), {'7', true, false, "old"});
         testing::writeFile(joinPath({path, "notes"}), "");
       },
       kUnsafeBackupMemberMessage + joinPath({path, "notes"})},
      {"subdirectory",
       [&] {
         testing::makeBackup(dir_.path(), {'7', false, false, std::nullopt});
         ASSERT_EQ(::mkdir(joinPath({path, "lib"}).c_str(), 0700), 0);
       },
       kUnsafeBackupMemberMessage + joinPath({path, "lib"})},
      {"hard-linked member",
       [&] {
         // The second name lies outside the transaction and leaves the member's name and content
         // as they were; the only difference is a link count of two.
         testing::makeBackup(dir_.path(), {'7', false, false, "old"});
         ASSERT_EQ(::link(member.c_str(), dir_.at("second-link").c_str()), 0);
       },
       kUnsafeBackupMemberMessage + member},
      {"symbolic link named like the binary",
       [&] {
         // The target is an ordinary file that exists, so the link is refused for what it is, not
         // for dangling.
         testing::makeBackup(dir_.path(), {'7', true, false, std::nullopt});
         testing::writeFile(dir_.at("real"), "old");
         ASSERT_EQ(::symlink(dir_.at("real").c_str(), member.c_str()), 0);
       },
       kUnsafeBackupMemberMessage + member},
      {"marker with content",
       [&] {
         // Has the same 0600 mode as a valid marker, so the single byte of content is the only
         // thing wrong.
         testing::makeBackup(dir_.path(), {'7', false, false, "old"});
         testing::writeFile(joinPath({path, runtimeBackupRetiredMarker}), "x", 0600);
       },
       kUnsafeBackupMarkerMessage + joinPath({path, runtimeBackupRetiredMarker})},
      {"marker that is a directory",
       [&] {
         testing::makeBackup(dir_.path(), {'7', false, false, std::nullopt});
         ASSERT_EQ(::mkdir(joinPath({path, runtimeBackupCleanupMarker}).c_str(), 0700), 0);
       },
       kUnsafeBackupMarkerMessage + joinPath({path, runtimeBackupCleanupMarker})},
      {"several offenders: the first in byte order",
       [&] {
         // The marker is written last and still has to be the one reported, so the choice follows
         // the sorted names and not the order of creation.
         testing::makeBackup(dir_.path(), {'7', false, false, std::nullopt});
         testing::writeFile(joinPath({path, "zz"}), "");
         testing::writeFile(joinPath({path, "aa"}), "");
         testing::writeFile(joinPath({path, runtimeBackupCleanupMarker}), "full", 0600);
       },
       kUnsafeBackupMarkerMessage + joinPath({path, runtimeBackupCleanupMarker})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sound transaction that sorts first must not be touched either.
    testing::makeBackup(dir_.path(), {'0', true, false, "fine"});
    // A fatal assertion inside build returns from the lambda only; the checks below still run for
    // that row.
    c.build();
    const std::string before = listing();
    auto backups = listRuntimeBackupDirectories(dir_.path(), kBinary);
    ASSERT_FALSE(backups.has_value());
    EXPECT_EQ(backups.error().message(), c.message);
    EXPECT_EQ(listing(), before);
    // Rows reuse the digits 0 and 7, and makeBackup throws when its directory already exists, so
    // everything is cleared after a row. The lock file stays because the fixture still holds that
    // lock.
    for (const std::string& entry : testing::entryNames(dir_.path())) {
      if (entry == runtimeSetLockFileName) continue;
      ASSERT_TRUE(platformRemoveAll(dir_.at(entry)).has_value());
    }
  }
}

TEST_F(BackupTest, CurrentTargetsMapsThePresentBinaryAndRefusesUnsafeOnes) {
  // A directory without the binary is a normal state: the result is an empty map, not an error.
  auto none = currentRuntimeTargets(dir_.path(), kBinary);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  testing::writeFile(dir_.at("other"), "ignored");
  testing::writeFile(dir_.at(kBinary), "binary", 0755);
  auto present = currentRuntimeTargets(dir_.path(), kBinary);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, (std::map<std::string, std::string>{{kBinary, dir_.at(kBinary)}}));

  // Gives the binary a second link, which is refused although its own name and content are
  // unchanged.
  ASSERT_EQ(::link(dir_.at(kBinary).c_str(), dir_.at("second").c_str()), 0);
  auto linked = currentRuntimeTargets(dir_.path(), kBinary);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), kUnsafeTargetMessage + dir_.at(kBinary));

  // After the unlink the file lives on as "second" with a single link. The symbolic link therefore
  // leads to an acceptable file, and its refusal can only concern the link.
  ASSERT_EQ(::unlink(dir_.at(kBinary).c_str()), 0);
  ASSERT_EQ(::symlink(dir_.at("second").c_str(), dir_.at(kBinary).c_str()), 0);
  auto symlinked = currentRuntimeTargets(dir_.path(), kBinary);
  ASSERT_FALSE(symlinked.has_value());
  EXPECT_EQ(symlinked.error().message(), kUnsafeTargetMessage + dir_.at(kBinary));
}

// The observer runs after a member is gone and finds the cleanup marker already in place. That
// order matters: a discard interrupted between two steps leaves a directory that says it is being
// discarded, not one that looks like an intact backup.
TEST_F(BackupTest, CleanupRemovesMembersThenMarkersThenTheDirectory) {
  struct Case {
    BackupLayout layout;
  } cases[] = {
      {{'1', false, false, "old"}},
      {{'2', true, false, "old"}},
      {{'3', true, false, std::nullopt}},
      // Already cleanup-only: writing the marker again would fail (it is
      // created exclusively), so success proves it was not rewritten.
      {{'4', false, true, "old"}},
      {{'5', true, true, std::nullopt}},
      {{'6', false, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.tokenDigit);
    const std::string path = testing::makeBackup(dir_.path(), c.layout);
    runtimeBackupTransaction backup = inspect(c.layout.tokenDigit);
    // Collects the paths the observer is told about. Rows without a member must leave it empty,
    // since there is no removal to report.
    std::vector<std::string> removed;
    auto observer = testing::replaceHook(
        runtimeBackupCrashObserver, [&](const std::string& stage, const std::string& where) -> Status {
          EXPECT_EQ(stage, "cleanup-member-removed");
          EXPECT_FALSE(testing::pathExists(where));
          EXPECT_TRUE(testing::pathExists(joinPath({path, runtimeBackupCleanupMarker})));
          removed.push_back(where);
          return {};
        });
    auto cleaned = cleanupRuntimeBackup(backup, &lock_);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
    // The first row starts with this flag false, so cleanup must update the caller's object as
    // well as the disk.
    EXPECT_TRUE(backup.cleanupOnly);
    EXPECT_FALSE(testing::pathExists(path));
    const std::vector<std::string> members =
        c.layout.member ? std::vector<std::string>{joinPath({path, kBinary})} : std::vector<std::string>{};
    EXPECT_EQ(removed, members);
  }
}

TEST_F(BackupTest, CleanupStopsAtAChangedMemberAndLeavesItMarkedCleanupOnly) {
  const std::string path = testing::makeBackup(dir_.path(), {'1', true, false, "old"});
  // Records the digest of "old"; the write below makes that record stale before cleanup compares
  // it.
  runtimeBackupTransaction backup = inspect('1');
  testing::writeFile(joinPath({path, kBinary}), "replaced", 0755);

  auto cleaned = cleanupRuntimeBackup(backup, &lock_);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message(), kBackupMemberChangedMessage + kBinary);
  // The cleanup marker was added before the mismatch was found, and the changed member is kept, so
  // unexpected content is not deleted.
  EXPECT_EQ(testing::entryNames(path),
            (std::vector<std::string>{runtimeBackupCleanupMarker, runtimeBackupRetiredMarker, kBinary}));
  EXPECT_EQ(testing::readFile(joinPath({path, kBinary})), "replaced");

  // Once the transaction is cleanup-only, a failing discard changes nothing.
  runtimeBackupTransaction again = inspect('1');
  // The new inspection recorded "replaced", so the file must change once more to disagree with it.
  // This time the marker already exists, which is why the listing stays identical.
  testing::writeFile(joinPath({path, kBinary}), "replaced again", 0755);
  const std::string before = listing();
  auto failedAgain = cleanupRuntimeBackup(again, &lock_);
  ASSERT_FALSE(failedAgain.has_value());
  EXPECT_EQ(failedAgain.error().message(), kBackupMemberChangedMessage + kBinary);
  EXPECT_EQ(listing(), before);
}

TEST_F(BackupTest, CleanupReturnsTheObserverErrorAndStopsThere) {
  const std::string path = testing::makeBackup(dir_.path(), {'1', true, false, "old"});
  runtimeBackupTransaction backup = inspect('1');
  // The observer is called once the member has been removed, so its error stops cleanup with both
  // markers and the directory still present. Message and errno must reach the caller unaltered.
  auto observer = testing::replaceHook(
      runtimeBackupCrashObserver,
      [](const std::string&, const std::string&) -> Status { return fail(Error("stopped here", EINTR)); });
  auto cleaned = cleanupRuntimeBackup(backup, &lock_);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message(), "stopped here");
  EXPECT_TRUE(cleaned.error().is(EINTR));
  EXPECT_EQ(testing::entryNames(path),
            (std::vector<std::string>{runtimeBackupCleanupMarker, runtimeBackupRetiredMarker}));
}

TEST_F(BackupTest, RestoreInstallsAnExactCopyWithTheRequestedMode) {
  const std::string path = testing::makeBackup(dir_.path(), {'1', true, false, "previous binary"});
  // Gives the member a mode that no row expects, so a restore that copied the source's mode would
  // fail.
  ASSERT_EQ(::chmod(joinPath({path, kBinary}).c_str(), 0600), 0);
  // Copies the entry out, because the transaction that inspect returns is a temporary destroyed at
  // the end of this statement.
  const runtimeBackupFile member = inspect('1').files.at(kBinary);
  struct Case {
    bool executable;
    std::optional<std::string> existing;
    mode_t mode;
  } cases[] = {{true, std::nullopt, 0755}, {false, std::nullopt, 0644}, {true, "something else", 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The old target has other content and mode 0700; the restore must replace both, ending at
    // 0755.
    if (c.existing) testing::writeFile(dir_.at(kBinary), *c.existing, 0700);
    auto restored = copyRuntimeBackupFile(member, dir_.at(kBinary), c.executable, &lock_);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_EQ(testing::readFile(dir_.at(kBinary)), "previous binary");
    EXPECT_EQ(testing::fileMode(dir_.at(kBinary)), c.mode);
    // The member must survive: a restore copies it and does not move it into place.
    EXPECT_EQ(testing::readFile(member.path), "previous binary");
    EXPECT_TRUE(testing::stageNames(dir_.path()).empty());
    // Removes the target so that the next row starts from its own state; otherwise the second row
    // would overwrite a file it describes as absent.
    ASSERT_EQ(::unlink(dir_.at(kBinary).c_str()), 0);
  }
}

TEST_F(BackupTest, RestoreRefusesAMemberThatChangesDuringTheCopy) {
  // The member is large enough to need several passes; while the copy
  // refreshes the lease, the member is rewritten underneath it.
  const std::string original(runtimeStageBufferSize * 3, 'o');
  const std::string path = testing::makeBackup(dir_.path(), {'1', true, false, original});
  const runtimeBackupFile member = inspect('1').files.at(kBinary);
  testing::writeFile(dir_.at(kBinary), "current", 0755);

  int64_t now = 1'700'000'000'000;
  // Each reading is one heartbeat later than the last, so a refresh appears due whenever the copy
  // checks the time. The refresh reads the lock owner, and that read triggers the hook below.
  auto clock = testing::replaceHook(runtimeSetLockElapsedClock, [&]() { return now += runtimeSetLockHeartbeatMs; });
  bool rewritten = false;
  // Rewrites the member at the first owner read only. The new content has the same length, so a
  // size comparison could not notice the change.
  auto reader = testing::replaceHook(runtimeSetLockOwnerReadObserver, [&]() {
    if (rewritten) return;
    rewritten = true;
    testing::writeFile(member.path, std::string(runtimeStageBufferSize * 3, 'n'), 0755);
  });
  auto restored = copyRuntimeBackupFile(member, dir_.at(kBinary), true, &lock_);
  // Without this check the test could pass for the wrong reason, with the hook not having run at
  // all.
  ASSERT_TRUE(rewritten);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message(), kBackupRestoreChangedMessage);
  // The mismatch is found before the target is replaced, so the current binary stays and the
  // staged copy is removed.
  EXPECT_EQ(testing::readFile(dir_.at(kBinary)), "current");
  EXPECT_TRUE(testing::stageNames(dir_.path()).empty());
}

TEST_F(BackupTest, ALostLockStopsCleanupAndRestoreBeforeTheyChangeAnything) {
  const std::string path = testing::makeBackup(dir_.path(), {'1', true, false, "old"});
  runtimeBackupTransaction backup = inspect('1');
  // Only the file disappears; lock_ still believes it holds the lock, so both calls have to check
  // the disk to notice the loss.
  ASSERT_EQ(::unlink(lock_.path.c_str()), 0);
  const std::string before = listing();

  auto cleaned = cleanupRuntimeBackup(backup, &lock_);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message(), lockOwnershipChangedMessage);
  auto restored = copyRuntimeBackupFile(backup.files.at(kBinary), dir_.at(kBinary), true, &lock_);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message(), lockOwnershipChangedMessage);
  // Not even the cleanup marker or a stage file may appear, so ownership is checked before the
  // first write.
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace vantrel
