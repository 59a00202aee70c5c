/*
 * Publishes a binary from a source directory into a versioned cache directory and checks the
 * returned status, what is left on disk and which renames ran. The fixture provides a good source;
 * a test seeds the destination, then usually publishes through a renamer that logs moves and may
 * replace one of them. Over an old binary the first logged move retires it into a transaction
 * directory inside the destination, and the second puts a staged copy under the final name. The
 * crash observer hook lets tests look at, or stop, the steps between and after those moves.
 * Table-driven tests share one fixture across their cases, so they undo each case's changes before
 * the next one.
 */
#include "cache/publication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/backup.h"
#include "cache/readiness.h"
#include "cache/reconcile.h"
#include "cache/staged_copy.h"
#include "cache_fixture.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "release/candidate.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::badBinary;
using testing::goodBinary;
using testing::inodeOf;
using testing::kBinary;
using testing::kIncompleteSourceMessage;
using testing::kPublicationLockChangedPhrase;
using testing::kPublishedVerificationFailedMessage;
using testing::kRecoveryFailedPhrase;
using testing::kSourceVerificationFailedPhrase;
using testing::kUnsafeBackupMemberMessage;
using testing::kUnsafeCacheDirectoryMessage;
using testing::kUnsafeTargetMessage;
using testing::ScopedTempDir;

class PublicationTest : public ::testing::Test {
 protected:
  // The destination's parent is deliberately left uncreated here, so a test can tell whether
  // publishing made any directory at all.
  PublicationTest() : source_(root_.at("source")), destination_(root_.at("cache/0.8.1")) {
    EXPECT_EQ(::mkdir(source_.c_str(), 0755), 0);
    // Mode 0700 differs from the 0755 expected after installation, which shows that the installed
    // mode is set by the publication and not copied from the source.
    testing::writeFile(joinPath({source_, kBinary}), goodBinary("new"), 0700);
  }

  void makeDestination(std::optional<std::string> binary) {
    // Creates the missing parent as well. A failed ASSERT leaves this helper alone and not the
    // calling test, which would go on with an incomplete destination.
    ASSERT_TRUE(platformMkdirAll(destination_, 0755).has_value());
    if (binary) testing::writeFile(destinationBinary(), *binary, 0755);
  }
  std::string destinationBinary() const { return joinPath({destination_, kBinary}); }
  std::string sourceBinary() const { return joinPath({source_, kBinary}); }

  // The source is judged by the same verifier as the destination, so a custom verifier has to tell
  // the two apart by the path it receives.
  Status publish(const RenameFile& rename, const Verifier& verifier = testing::verifyByContent) {
    return publishRuntimeSetWithRecoveryAndRenamer(source_, destination_, kBinary, verifier, rename);
  }
  // The platform rename, logging every move, with a chance to act before
  // (and instead of) the n-th one.
  RenameFile loggingRenamer(
      std::function<std::optional<Status>(int call, const std::string&, const std::string&)> intercept = {}) {
    // Captures the fixture by pointer and the interceptor by copy: the returned function may
    // outlive the argument but not the test object.
    return [this, intercept](const std::string& from, const std::string& to) -> Status {
      // Logged before the interceptor runs, so a move that is made to fail is recorded too, and
      // the call number starts at 1. Numbers keep rising across publications until renames_ is
      // cleared.
      renames_.push_back({from, to});
      if (intercept) {
        // An empty optional lets the real rename run. Any Status, success included, is returned in
        // its place and the file is not moved here.
        if (auto result = intercept(static_cast<int>(renames_.size()), from, to)) return *result;
      }
      return platformRename(from, to);
    };
  }
  // Nothing but the binary is left: no lock file, stage file or transaction.
  void expectOnlyTheBinary(const std::optional<std::string>& content) {
    // Checks the content as well as the listing, because a listing with the right name could still
    // hold the wrong version.
    EXPECT_EQ(testing::binaryContent(destination_), content);
    EXPECT_EQ(testing::entryNames(destination_),
              content ? std::vector<std::string>{kBinary} : std::vector<std::string>{});
  }

  // Must stay declared before the two paths below: members are initialised in declaration order,
  // and both paths are built from root_.
  ScopedTempDir root_;
  std::string source_;
  std::string destination_;
  std::vector<std::pair<std::string, std::string>> renames_;
};

TEST_F(PublicationTest, FirstInstallationCreatesTheDirectoryAndInstallsTheBinary) {
  std::string seenBackup;
  // Kept in a named local so that the object returned by replaceHook lives through the publication
  // below.
  auto observer = testing::replaceHook(runtimeBackupCrashObserver,
                                       [&](const std::string& stage, const std::string& path) -> Status {
                                         // The hook is called for other stages too; returning
                                         // success for them lets the publication carry on.
                                         if (stage != "before-retirement-marker") return {};
                                         seenBackup = path;
                                         // Nothing to retire and nothing installed yet: the transaction is open and
                                         // empty.
                                         EXPECT_TRUE(testing::entryNames(path).empty());
                                         EXPECT_EQ(testing::fileMode(path), 0700u);
                                         EXPECT_FALSE(testing::pathExists(destinationBinary()));
                                         return {};
                                       });
  ASSERT_TRUE(publish(loggingRenamer()).has_value());

  EXPECT_EQ(testing::fileMode(root_.at("cache")), 0755u);
  EXPECT_EQ(testing::fileMode(destination_), 0755u);
  expectOnlyTheBinary(goodBinary("new"));
  EXPECT_EQ(testing::fileMode(destinationBinary()), 0755u);
  // The transaction sits directly inside the destination, so retiring the old binary is a move
  // within one directory tree.
  EXPECT_EQ(dirName(seenBackup), destination_);
  // With no old binary there is nothing to retire, so the single move is the installing one.
  ASSERT_EQ(renames_.size(), 1u);
  EXPECT_EQ(dirName(renames_[0].first), destination_);
  // The move starts from a stage file beside the target, not from the source. That is why the
  // source can still be read at the end of the test.
  EXPECT_TRUE(baseName(renames_[0].first).starts_with(runtimeStagePrefix));
  EXPECT_EQ(renames_[0].second, destinationBinary());
  EXPECT_EQ(testing::readFile(sourceBinary()), goodBinary("new"));
}

TEST_F(PublicationTest, ReplacesTheCurrentBinaryThroughARetiredTransaction) {
  makeDestination(badBinary("old"));
  std::string backup;
  auto observer = testing::replaceHook(runtimeBackupCrashObserver,
                                       [&](const std::string& stage, const std::string& path) -> Status {
                                         if (stage != "before-retirement-marker") return {};
                                         backup = path;
                                         // At this stage the old binary has been moved and the new
                                         // one has not arrived: the transaction holds the old
                                         // content and the final name is free. A stop here
                                         // therefore needs recovery to bring the binary back.
                                         EXPECT_EQ(testing::entryNames(path), std::vector<std::string>{kBinary});
                                         EXPECT_EQ(testing::readFile(joinPath({path, kBinary})), badBinary("old"));
                                         EXPECT_FALSE(testing::pathExists(destinationBinary()));
                                         return {};
                                       });
  ASSERT_TRUE(publish(loggingRenamer()).has_value());
  expectOnlyTheBinary(goodBinary("new"));
  // The order matters: the old binary must be out of the way and kept in the transaction before
  // the stage file takes its name.
  ASSERT_EQ(renames_.size(), 2u);
  EXPECT_EQ(renames_[0], std::make_pair(destinationBinary(), joinPath({backup, kBinary})));
  EXPECT_EQ(renames_[1].second, destinationBinary());
}

TEST_F(PublicationTest, AnUnusableSourceTouchesNothing) {
  // The two link cases keep good content, so they are refused for the kind of file they are. The
  // last case is an ordinary file that fails on content, hence the verifier's text after the
  // phrase.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"binary missing", [&] { ASSERT_EQ(::unlink(sourceBinary().c_str()), 0); }, kIncompleteSourceMessage},
      {"binary hard-linked", [&] { ASSERT_EQ(::link(sourceBinary().c_str(), root_.at("extra").c_str()), 0); },
       kIncompleteSourceMessage},
      {"binary is a symbolic link",
       [&] {
         ASSERT_EQ(::rename(sourceBinary().c_str(), root_.at("real").c_str()), 0);
         ASSERT_EQ(::symlink(root_.at("real").c_str(), sourceBinary().c_str()), 0);
       },
       kIncompleteSourceMessage},
      {"binary rejected", [&] { testing::writeFile(sourceBinary(), badBinary("new"), 0755); },
       kSourceVerificationFailedPhrase + ": binary rejected by content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Status published = publish(loggingRenamer());
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().message(), c.message);
    // Not even the parent directory exists, so the source is judged before anything is created on
    // the cache side.
    EXPECT_FALSE(testing::pathExists(root_.at("cache")));
    // Rebuilds the source from nothing, since each case damages it differently. At least one of
    // the two extra paths is absent in every case, so this relies on platformRemoveAll succeeding
    // for a missing path.
    ASSERT_TRUE(platformRemoveAll(source_).has_value());
    ASSERT_TRUE(platformRemoveAll(root_.at("extra")).has_value());
    ASSERT_TRUE(platformRemoveAll(root_.at("real")).has_value());
    ASSERT_EQ(::mkdir(source_.c_str(), 0755), 0);
    testing::writeFile(sourceBinary(), goodBinary("new"), 0755);
  }
  // The loop ends by restoring a good source, so the rejected content has to be written again to
  // look at the error code behind the message.
  testing::writeFile(sourceBinary(), badBinary("new"), 0755);
  Status rejected = publish(loggingRenamer());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().is(EPROTO));  // the verifier's error is the cause
}

TEST_F(PublicationTest, AReadyDestinationIsKeptAsItIs) {
  struct Case {
    const char* name;
    // Empty means that no binary is seeded, and the one found afterwards can only come from the
    // leftover transaction.
    std::optional<std::string> binary;
    std::optional<testing::BackupLayout> leftover;
    std::string kept;
  } cases[] = {
      {"ready binary", goodBinary("current"), std::nullopt, goodBinary("current")},
      {"ready binary and a leftover transaction", goodBinary("current"),
       testing::BackupLayout{'1', true, false, goodBinary("old")}, goodBinary("current")},
      {"a good set restored by reconciliation", std::nullopt,
       testing::BackupLayout{'1', false, false, goodBinary("old")}, goodBinary("old")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDestination(c.binary);
    if (c.leftover) testing::makeBackup(destination_, *c.leftover);
    // Taken before publishing. An equal inode afterwards shows that the file was left alone, which
    // equal content could not prove.
    const ino_t inode = inodeOf(destinationBinary());
    renames_.clear();
    ASSERT_TRUE(publish(loggingRenamer()).has_value());
    expectOnlyTheBinary(c.kept);
    // Holds for the restored case as well: bringing the old binary back does not go through the
    // renamer handed to the publication.
    EXPECT_TRUE(renames_.empty());
    // The restored case had no binary beforehand, so there is no earlier inode to compare with.
    if (c.binary) {
      EXPECT_EQ(inodeOf(destinationBinary()), inode);
    }
    ASSERT_TRUE(platformRemoveAll(destination_).has_value());
  }
}

TEST_F(PublicationTest, FailuresAfterTheReservationAreRecoveredAtOnce) {
  const Error renameFailed = Error::fromErrno("rename injected", EIO);
  // Fails the given move without performing it. Over an old binary, 1 is the retiring move and 2
  // the installing one; over an empty directory the installing move is already number 1.
  const auto failCall = [&](int failing) {
    // Captures by value because the parameter is gone by the time the returned function is called.
    return [=](int call, const std::string&, const std::string&) -> std::optional<Status> {
      if (call == failing) return Status(fail(renameFailed));
      return std::nullopt;
    };
  };
  // Judges the published binary by where it is: the source passes, every
  // binary in the destination fails.
  const Verifier rejectDestination = [&](const std::string& path) -> Status {
    if (path == sourceBinary()) return {};
    return fail("rejected in the cache");
  };
  struct Case {
    const char* name;
    std::optional<std::string> old;
    std::function<std::optional<Status>(int, const std::string&, const std::string&)> intercept;
    Verifier verifier;
    std::function<Status(const std::string&, const std::string&)> observer;
    std::string message;
    std::optional<std::string> binaryAfter;
  } cases[] = {
      {"retiring move fails",
       badBinary("old"),
       failCall(1),
       testing::verifyByContent,
       {},
       renameFailed.message(),
       badBinary("old")},
      {"installing rename fails",
       badBinary("old"),
       failCall(2),
       testing::verifyByContent,
       {},
       renameFailed.message(),
       badBinary("old")},
      {"installing rename fails over an empty directory",
       std::nullopt,
       failCall(1),
       testing::verifyByContent,
       {},
       renameFailed.message(),
       std::nullopt},
      {"new set fails verification",
       badBinary("old"),
       {},
       rejectDestination,
       {},
       kPublishedVerificationFailedMessage,
       badBinary("old")},
      {"new set fails verification over an empty directory",
       std::nullopt,
       {},
       rejectDestination,
       {},
       kPublishedVerificationFailedMessage,
       std::nullopt},
      {"hook fails before the retirement marker",
       badBinary("old"),
       {},
       testing::verifyByContent,
       [](const std::string& stage, const std::string&) -> Status {
         if (stage == "before-retirement-marker") return fail("hook stopped the publication");
         return {};
       },
       "hook stopped the publication",
       badBinary("old")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDestination(c.old);
    // Declared inside the loop so that each case gets its own hook. Cases with an empty function
    // run without interference from it.
    auto observer = testing::replaceHook(runtimeBackupCrashObserver, c.observer);
    Status published = publish(loggingRenamer(c.intercept), c.verifier);
    ASSERT_FALSE(published.has_value());
    // The message is exactly the original failure: a recovery that succeeds adds nothing to it.
    EXPECT_EQ(published.error().message(), c.message);
    // The old binary is expected back although it would fail verification itself. Recovery
    // restores the earlier state, whether or not that state was ready.
    expectOnlyTheBinary(c.binaryAfter);
    if (c.binaryAfter) {
      EXPECT_EQ(testing::fileMode(destinationBinary()), 0755u);
    }
    ASSERT_TRUE(platformRemoveAll(destination_).has_value());
    // Restarts the call numbers. The first case leaves at least one entry, so without this the
    // next case's retiring move would be number 2 or higher and failCall(2) could hit the wrong
    // move.
    renames_.clear();
  }
}

TEST_F(PublicationTest, AFailedInstallingRenameOverIdenticalContentCountsAsInstalled) {
  makeDestination(badBinary("old"));
  Status published =
      publish(loggingRenamer([](int call, const std::string& from, const std::string& to) -> std::optional<Status> {
        // Call 1 retires the old binary and must really happen, so that the final name is free for
        // call 2.
        if (call != 2) return std::nullopt;
        // Copies instead of moving, so the stage file is still there to be compared with the
        // target. Equal content is what turns the reported EXDEV into a success.
        testing::writeFile(to, testing::readFile(from), 0755);
        return Status(fail(Error::fromErrno("rename " + from + " " + to, EXDEV)));
      }));
  ASSERT_TRUE(published.has_value()) << published.error().message();
  expectOnlyTheBinary(goodBinary("new"));
}

TEST_F(PublicationTest, AReadyDestinationAfterAFailureIsKeptUnlessRecoveryFails) {
  // The installing rename moves the file and then reports failure: the stage
  // name is gone, so the comparison fails and the rename's error stands, but
  // the destination is ready by then.
  const Error renameFailed = Error::fromErrno("rename injected", EIO);
  struct Case {
    const char* name;
    bool plantStray;
    std::string message;
  } cases[] = {
      {"recovery rolls forward", false, ""},
      {"recovery fails", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDestination(badBinary("old"));
    std::string stray;
    Status published =
        publish(loggingRenamer([&](int call, const std::string& from, const std::string& to) -> std::optional<Status> {
          // The retiring move's target is the binary inside the transaction, so its parent is the
          // transaction directory, whose name is not known before this call.
          if (call == 1) stray = joinPath({dirName(to), "stray"});
          if (call != 2) return std::nullopt;
          EXPECT_TRUE(platformRename(from, to).has_value());
          // An unexpected member makes recovery refuse the transaction; nothing else differs
          // between the two cases.
          if (c.plantStray) testing::writeFile(stray, "");
          return Status(fail(renameFailed));
        }));
    if (!c.plantStray) {
      // The rename's error is dropped here: recovery succeeds and the destination then passes
      // verification, so the caller gets what it asked for.
      ASSERT_TRUE(published.has_value()) << published.error().message();
      expectOnlyTheBinary(goodBinary("new"));
    } else {
      ASSERT_FALSE(published.has_value());
      const std::string recovery = kUnsafeBackupMemberMessage + stray;
      // Both failures are reported, the rename first and recovery second, while the cause checked
      // below is the recovery error.
      EXPECT_EQ(published.error().message(), renameFailed.message() + "; " + kRecoveryFailedPhrase + ": " + recovery);
      ASSERT_NE(published.error().cause(), nullptr);
      EXPECT_EQ(published.error().cause()->message(), recovery);
      // The new binary is in place and good, yet the result is an error, because the transaction
      // could not be settled and is still there.
      EXPECT_EQ(testing::binaryContent(destination_), goodBinary("new"));
      EXPECT_EQ(testing::backupNames(destination_).size(), 1u);
      EXPECT_TRUE(testing::stageNames(destination_).empty());
    }
    ASSERT_TRUE(platformRemoveAll(destination_).has_value());
    renames_.clear();
  }
}

TEST_F(PublicationTest, FailuresBeforeTheReservationNeedNoRecovery) {
  makeDestination(badBinary("old"));
  const ino_t inode = inodeOf(destinationBinary());
  // The verifier removes the source while the destination is judged, so that
  // staging fails; `acceptLater` makes the destination ready afterwards.
  for (bool acceptLater : {false, true}) {
    SCOPED_TRACE(acceptLater);
    // Written anew in each pass because the verifier deletes it. The destination needs no such
    // reset, as neither pass changes it.
    testing::writeFile(sourceBinary(), goodBinary("new"), 0755);
    // Starts at zero in each pass, so the first look at the destination is the one that removes
    // the source.
    int destinationCalls = 0;
    const Verifier verifier = [&](const std::string& path) -> Status {
      if (path == sourceBinary()) return {};
      // The source has already been accepted by then. The sequence is: source passes, destination
      // fails and the source vanishes, staging cannot open it, and the destination is judged once
      // more.
      if (++destinationCalls == 1) {
        (void)::unlink(sourceBinary().c_str());
        return fail("rejected");
      }
      return acceptLater ? Status() : fail("rejected");
    };
    Status published = publish(loggingRenamer(), verifier);
    if (acceptLater) {
      // Success without installing anything: the second verdict on the untouched old binary
      // decides, not the staging error.
      EXPECT_TRUE(published.has_value());
    } else {
      ASSERT_FALSE(published.has_value());
      EXPECT_EQ(published.error().message(), "open " + sourceBinary() + ": No such file or directory");
      EXPECT_TRUE(published.error().is(ENOENT));
    }
    EXPECT_TRUE(renames_.empty());
    expectOnlyTheBinary(badBinary("old"));
    EXPECT_EQ(inodeOf(destinationBinary()), inode);
  }
}

TEST_F(PublicationTest, ALostLockStopsThePublicationWithoutRecovery) {
  makeDestination(badBinary("old"));
  std::string lockPath = joinPath({destination_, runtimeSetLockFileName});
  Status published =
      publish(loggingRenamer([&](int call, const std::string&, const std::string&) -> std::optional<Status> {
        // The lock file disappears just before the retiring move, which still runs. The loss is
        // therefore noticed with the old binary already in the transaction and the new one not
        // installed.
        if (call == 1) {
          EXPECT_EQ(::unlink(lockPath.c_str()), 0);
        }
        return std::nullopt;
      }));
  ASSERT_FALSE(published.has_value());
  const std::string changed = lockOwnershipChangedMessage;
  // The ownership error shows up twice over: once as the reason the publication stopped, and again
  // from the release, which also finds that the lock is no longer its own.
  EXPECT_EQ(published.error().message(), kPublicationLockChangedPhrase + ": " + changed + ": " + changed +
                                             "; runtime lock release failed: " + changed);
  // Retired but not recovered: the next holder of the lock rolls it back.
  const std::vector<std::string> backups = testing::backupNames(destination_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(testing::entryNames(joinPath({destination_, backups[0]})), std::vector<std::string>{kBinary});
  EXPECT_TRUE(testing::stageNames(destination_).empty());
  EXPECT_FALSE(testing::pathExists(destinationBinary()));

  // The empty verifier skips the content check, so the old binary counts as ready once it is
  // rolled back, even though verifyByContent would reject it.
  ReadyResult next = runtimeSetReadyLocked(destination_, kBinary, {});
  EXPECT_TRUE(next.ready);
  EXPECT_TRUE(next.result.has_value());
  expectOnlyTheBinary(badBinary("old"));
}

TEST_F(PublicationTest, AFailedDiscardIsTheResultAlthoughTheNewSetIsInstalled) {
  makeDestination(badBinary("old"));
  auto observer =
      testing::replaceHook(runtimeBackupCrashObserver, [](const std::string& stage, const std::string&) -> Status {
        // Fails once a member of the transaction has been removed, when the new binary is already
        // installed and accepted.
        if (stage == "cleanup-member-removed") return fail("discard interrupted");
        return {};
      });
  Status published = publish(loggingRenamer());
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), "discard interrupted");
  EXPECT_EQ(testing::binaryContent(destination_), goodBinary("new"));
  const std::vector<std::string> backups = testing::backupNames(destination_);
  ASSERT_EQ(backups.size(), 1u);
  // The old binary is gone but both markers remain, so the leftover directory still shows that it
  // was retired and that its cleanup had begun.
  EXPECT_EQ(testing::entryNames(joinPath({destination_, backups[0]})),
            (std::vector<std::string>{runtimeBackupCleanupMarker, runtimeBackupRetiredMarker}));
}

TEST_F(PublicationTest, UnsafeStatesStopThePublicationAndChangeNothing) {
  struct Case {
    const char* name;
    // Runs after an empty destination has been made, so each builder only adds the state that must
    // be refused.
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {"binary is a directory", [&] { ASSERT_EQ(::mkdir(destinationBinary().c_str(), 0755), 0); },
       kUnsafeTargetMessage + destinationBinary()},
      {"binary has a second link",
       [&] {
         // Good content on purpose: a second link is refused even where the binary would otherwise
         // count as ready.
         testing::writeFile(destinationBinary(), goodBinary("old"), 0755);
         ASSERT_EQ(::link(destinationBinary().c_str(), joinPath({destination_, "second"}).c_str()), 0);
       },
       kUnsafeTargetMessage + destinationBinary()},
      {"two pending transactions",
       [&] {
         testing::makeBackup(destination_, {'1', false, false, goodBinary("a")});
         testing::makeBackup(destination_, {'2', true, false, goodBinary("b")});
       },
       multiplePendingBackupsMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDestination(std::nullopt);
    c.build();
    // Taken after the state is built and compared after the refusal, so a lock file, stage file or
    // rollback left behind would show up as a difference.
    const std::string before = testing::treeListing(destination_);
    Status published = publish(loggingRenamer());
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().message(), c.message);
    EXPECT_EQ(testing::treeListing(destination_), before);
    ASSERT_TRUE(platformRemoveAll(destination_).has_value());
  }
}

TEST_F(PublicationTest, ASymbolicLinkAsTheDestinationIsRefusedBeforeLocking) {
  ASSERT_EQ(::mkdir(root_.at("real").c_str(), 0755), 0);
  // The parent has to exist before the link can be created; the link itself takes the place of the
  // version directory.
  ASSERT_EQ(::mkdir(root_.at("cache").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(root_.at("real").c_str(), destination_.c_str()), 0);
  Status published = publishRuntimeSetWithRecovery(source_, destination_, kBinary, testing::verifyByContent);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), kUnsafeCacheDirectoryMessage + destination_);
  // Looks through to the link's target: a lock file created before the check would have ended up
  // in there.
  EXPECT_TRUE(testing::entryNames(root_.at("real")).empty());
}

// With the real candidate check, which runs the binary with "--version".
TEST_F(PublicationTest, PublishesWhatTheCandidateCheckAccepts) {
  // The real check executes the file, so the made-up contents used elsewhere will not do; these
  // are the bytes of runnable programs.
  const std::string standin = testing::readFile(VANTREL_TEST_STANDIN);
  const std::string failing = testing::readFile(VANTREL_TEST_STANDIN_EXIT1);

  testing::writeFile(sourceBinary(), failing, 0755);
  Status rejected = publishRuntimeSetWithRecovery(source_, destination_, kBinary, verifyCandidate);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(),
            kSourceVerificationFailedPhrase + ": downloaded binary failed to run: exit status 1");
  // A source that fails to run is turned down before the version directory is created, as with the
  // content verifier.
  EXPECT_FALSE(testing::pathExists(destination_));

  // A failing binary in the cache is replaced by one that passes.
  makeDestination(failing);
  testing::writeFile(sourceBinary(), standin, 0755);
  ASSERT_TRUE(publishRuntimeSetWithRecovery(source_, destination_, kBinary, verifyCandidate).has_value());
  expectOnlyTheBinary(standin);
  // Checks the installed copy with the real verifier again, so the published file has to be
  // runnable at its final path and not just equal in content.
  ReadyResult ready = runtimeSetReadyLocked(destination_, kBinary, verifyCandidate);
  EXPECT_TRUE(ready.ready);
  EXPECT_TRUE(ready.result.has_value());
}

}  // namespace
}  // namespace vantrel
