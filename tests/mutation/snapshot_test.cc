#include "mutation/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "cache/inventory.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "mutation/mutation_fixture.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scoped_hook.h"

extern char** environ;

namespace vantrel {
namespace {

using testing::MutationCache;

constexpr char kContent[] = "#!/bin/sh\necho cached tool\n";

// Accepts every binary and records the paths it was asked to judge.
Verifier recordingVerifier(std::vector<std::string>& judged) {
  return [&judged](const std::string& path) -> Status {
    judged.push_back(path);
    return {};
  };
}

TEST(MutationSnapshotTest, CopiesTheCompleteSetIntoAnOwnerPrivateDirectory) {
  MutationCache cache;
  cache.writeExecutable(kContent);
  const std::string cacheBefore = testing::treeListing(cache.versionDirectory());
  std::vector<std::string> verified;
  int leaseCalls = 0;

  auto snapshot = createMutationRuntimeSnapshot(cache.executable(), recordingVerifier(verified), [&]() -> Status {
    ++leaseCalls;
    return {};
  });

  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  const std::string& dir = snapshot->snapshotDirectory;
  EXPECT_EQ(dirName(dir), cache.temporaryDirectory());
  EXPECT_TRUE(baseName(dir).starts_with("vantrel-mutation-")) << dir;
  EXPECT_GT(baseName(dir).size(), std::string("vantrel-mutation-").size());
  EXPECT_EQ(testing::fileMode(dir), 0700u);
  EXPECT_EQ(snapshot->snapshotExecutable, dir + "/vantrel");
  EXPECT_EQ(*platformReadDirNames(dir), std::vector<std::string>{"vantrel"});
  EXPECT_EQ(testing::fileMode(snapshot->snapshotExecutable), 0755u);
  EXPECT_TRUE(regularRuntimeFile(snapshot->snapshotExecutable));
  EXPECT_EQ(testing::readFile(snapshot->snapshotExecutable), kContent);
  // The verifier judges the copy, on the copy's own path.
  EXPECT_EQ(verified, std::vector<std::string>{snapshot->snapshotExecutable});
  // A copy this short is far from the heartbeat: no lease refresh is due.
  EXPECT_EQ(leaseCalls, 0);
  EXPECT_EQ(testing::treeListing(cache.versionDirectory()), cacheBefore);
  ASSERT_TRUE(platformRemoveAll(dir).has_value());
}

TEST(MutationSnapshotTest, RefusesAnIncompleteCacheBeforeCreatingAnything) {
  struct Case {
    const char* name;
    void (*prepare)(const MutationCache&);
  } cases[] = {
      {"missing", [](const MutationCache&) {}},
      {"symbolic link to a real file",
       [](const MutationCache& c) {
         testing::writeFile(c.at("elsewhere"), kContent, 0755);
         ASSERT_EQ(::symlink(c.at("elsewhere").c_str(), c.executable().c_str()), 0);
       }},
      {"second hard link",
       [](const MutationCache& c) {
         c.writeExecutable(kContent);
         ASSERT_EQ(::link(c.executable().c_str(), c.at("second-link").c_str()), 0);
       }},
      {"directory", [](const MutationCache& c) { ASSERT_TRUE(platformMkdir(c.executable(), 0755).has_value()); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MutationCache cache;
    test.prepare(cache);
    const std::string cacheBefore = testing::treeListing(cache.versionDirectory());
    std::vector<std::string> judged;
    auto snapshot = createMutationRuntimeSnapshot(cache.executable(), recordingVerifier(judged), nullptr);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().message(), "cached runtime assets changed before mutation snapshot");
    EXPECT_TRUE(judged.empty());
    EXPECT_TRUE(cache.temporaryEntries().empty());
    EXPECT_EQ(testing::treeListing(cache.versionDirectory()), cacheBefore);
  }
}

TEST(MutationSnapshotTest, RejectedCopyIsRemoved) {
  MutationCache cache;
  cache.writeExecutable(kContent);
  std::string judged;
  auto snapshot = createMutationRuntimeSnapshot(
      cache.executable(),
      [&](const std::string& path) -> Status {
        judged = path;
        EXPECT_EQ(testing::readFile(path), kContent);
        return fail("exit status 1");
      },
      nullptr);
  ASSERT_FALSE(snapshot.has_value());
  // The verifier's own error is not passed on: only the verdict counts.
  EXPECT_EQ(snapshot.error().message(), "private mutation runtime snapshot failed verification");
  EXPECT_TRUE(judged.starts_with(cache.temporaryDirectory() + "/vantrel-mutation-")) << judged;
  EXPECT_TRUE(cache.temporaryEntries().empty());
  EXPECT_EQ(testing::readFile(cache.executable()), kContent);
}

TEST(MutationSnapshotTest, MissingTemporaryDirectoryReportsTheCreationError) {
  MutationCache cache;
  cache.writeExecutable(kContent);
  const std::string missing = cache.at("no-such-tmp");
  testing::ScopedEnvironment tmpdir("TMPDIR", missing.c_str());
  auto snapshot = createMutationRuntimeSnapshot(cache.executable(), nullptr, nullptr);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(snapshot.error().is(ENOENT)) << snapshot.error().message();
  EXPECT_TRUE(snapshot.error().message().starts_with("mkdir " + missing + "/vantrel-mutation-"))
      << snapshot.error().message();
  EXPECT_TRUE(snapshot.error().message().ends_with(": No such file or directory"));
  EXPECT_FALSE(testing::pathExists(missing));
}

// A cached binary larger than one pass of the copy loop, so that the copy
// has a point between passes where the lease is maintained.
std::string largeContent() {
  std::string content(2560 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return content;
}

// The lock clock jumps a whole heartbeat at every reading, so the staged copy
// maintains the lease after its first pass: after the first hash of the
// cached file, before the final test of it.
class MidCopyLease {
 public:
  MidCopyLease()
      : clock_(
            testing::replaceHook(runtimeSetLockElapsedClock, [this]() { return now_ += runtimeSetLockHeartbeatMs; })) {}

 private:
  int64_t now_ = 1700000000000;
  testing::ScopedHook<std::function<int64_t()>> clock_;
};

TEST(MutationSnapshotTest, CachedFileChangedDuringTheCopyFailsAndLeavesNothing) {
  // Each change runs at the lease calls between passes of the copy loop; the
  // first comes after 1 MiB has been copied, the second after 2 MiB.
  struct Case {
    const char* name;
    void (*change)(const MutationCache&, int leaseCall);
  } cases[] = {
      // The descriptor being copied still reads the old inode, so the copy
      // matches the first hash: only the final test of the cache notices.
      {"replaced by a rename",
       [](const MutationCache& c, int leaseCall) {
         if (leaseCall != 0) return;
         testing::writeFile(c.at("cache/0.8.1/.replacement"), "another release", 0755);
         ASSERT_EQ(::rename(c.at("cache/0.8.1/.replacement").c_str(), c.executable().c_str()), 0);
       }},
      {"rewritten in place",
       [](const MutationCache& c, int leaseCall) {
         if (leaseCall != 0) return;
         std::string changed = largeContent();
         changed[changed.size() - 1] ^= 1;
         testing::writeFile(c.executable(), changed, 0755);
       }},
      // The cache ends as it began, but the copy took in the changed middle:
      // only the digest of the copy notices.
      {"rewritten and put back",
       [](const MutationCache& c, int leaseCall) {
         std::string content = largeContent();
         if (leaseCall == 0) content[1536 * 1024] ^= 1;
         if (leaseCall <= 1) testing::writeFile(c.executable(), content, 0755);
       }},
      {"hard-linked",
       [](const MutationCache& c, int leaseCall) {
         if (leaseCall == 0) {
           ASSERT_EQ(::link(c.executable().c_str(), c.at("cache/second-link").c_str()), 0);
         }
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MutationCache cache;
    cache.writeExecutable(largeContent());
    MidCopyLease lease;
    int leaseCalls = 0;
    std::vector<std::string> judged;
    auto snapshot = createMutationRuntimeSnapshot(cache.executable(), recordingVerifier(judged), [&]() -> Status {
      test.change(cache, leaseCalls++);
      return {};
    });
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().message(), "cached runtime asset changed while mutation snapshot was copied: vantrel");
    EXPECT_GE(leaseCalls, 2);
    EXPECT_TRUE(judged.empty());
    EXPECT_TRUE(cache.temporaryEntries().empty());
  }
}

TEST(MutationSnapshotTest, LeaseErrorEndsTheCopyUnchanged) {
  MutationCache cache;
  cache.writeExecutable(largeContent());
  MidCopyLease lease;
  auto snapshot = createMutationRuntimeSnapshot(cache.executable(), nullptr, []() -> Status {
    return fail("package-cache runtime-set publication lock ownership changed");
  });
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().message(), "package-cache runtime-set publication lock ownership changed");
  EXPECT_TRUE(cache.temporaryEntries().empty());
  EXPECT_EQ(testing::readFile(cache.executable()), largeContent());
}

TEST(MutationSnapshotTest, LongCopyKeepsTheLeaseAndSucceeds) {
  MutationCache cache;
  cache.writeExecutable(largeContent());
  MidCopyLease lease;
  int leaseCalls = 0;
  auto snapshot = createMutationRuntimeSnapshot(cache.executable(), nullptr, [&]() -> Status {
    ++leaseCalls;
    return {};
  });
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_GE(leaseCalls, 1);
  EXPECT_EQ(testing::sha256Hex(testing::readFile(snapshot->snapshotExecutable)), testing::sha256Hex(largeContent()));
  ASSERT_TRUE(platformRemoveAll(snapshot->snapshotDirectory).has_value());
}

// Points the process environment at a list of the test's own for a scope;
// entries without "=" cannot be made with setenv.
class ScopedProcessEnvironment {
 public:
  explicit ScopedProcessEnvironment(const std::vector<std::string>& entries) : entries_(entries), saved_(environ) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  ~ScopedProcessEnvironment() { environ = saved_; }
  ScopedProcessEnvironment(const ScopedProcessEnvironment&) = delete;
  ScopedProcessEnvironment& operator=(const ScopedProcessEnvironment&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_;
};

TEST(MutationSnapshotEnvironmentTest, WithholdsTheAssetVariablesUnderSimpleCaseFolding) {
  struct Entry {
    const char* text;
    bool kept;
  } entries[] = {
      {"PATH=/usr/bin:/bin", true},
      {"ZELK_ASSETS_DIR=/assets", false},
      {"zelk_ui_assets_dir=/ui", false},
      {"ZELK_ASSETS_DIR", false},                     // bare name, no "="
      {"ZEL\xE2\x84\xAA_ASSETS_DIR=/kelvin", false},  // U+212A KELVIN SIGN for K
      {"ZELK_UI_A\xC5\xBFSETS_DIR=/long-s", false},   // U+017F LATIN SMALL LETTER LONG S for S
      {"Zelk_Assets_Dir==/value starts with =", false},
      {"ZELK_ASSETS_DIRS=/letter more at the end", true},
      {"XZELK_ASSETS_DIR=/letter more at the start", true},
      {"ZELK_ASSETS_DI=/letter less", true},
      {"ZELK_UI_ASSETS_DIR_=/underscore more", true},
      {"ZELK_ASSETS_DIR =/space in the name", true},
      {"ZELK_ASSETS=/prefix only", true},
      {"HOME=ZELK_ASSETS_DIR", true},  // the value does not count
      {"=no name", true},
      {"", true},
      {"ZELK_CACHE_DIR=/cache", true},
  };
  std::vector<std::string> environment, expected;
  for (const Entry& entry : entries) {
    environment.emplace_back(entry.text);
    if (entry.kept) expected.emplace_back(entry.text);
  }
  ScopedProcessEnvironment scoped(environment);
  EXPECT_EQ(mutationSnapshotEnvironment(), expected);
}

TEST(MutationSnapshotEnvironmentTest, ReadsTheLiveProcessEnvironment) {
  testing::ScopedEnvironment withheld("ZELK_UI_ASSETS_DIR", "/ui");
  testing::ScopedEnvironment kept("VANTREL_MUTATION_TEST_MARK", "x");
  const auto entries = mutationSnapshotEnvironment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VANTREL_MUTATION_TEST_MARK=x"), entries.end());
  for (const std::string& entry : entries) EXPECT_FALSE(entry.starts_with("ZELK_UI_ASSETS_DIR")) << entry;
}

}  // namespace
}  // namespace vantrel
