/*
 * Tests how a command that changes a target directory is launched from the shared cache. The order
 * they pin down is: refuse a target that is the version directory, take the lock, check the cached
 * executable, copy it to a private snapshot, check the copy, release the lock, run the copy,
 * remove it. Recording runners and verifiers observe each stage from inside, and forked processes
 * test whether the lock is really free. Most cases end by checking that neither a lock file nor a
 * snapshot is left.
 */
#include "mutation/mutation_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/path.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "mutation/mutation_fixture.h"
#include "support/files.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

using testing::MutationCache;
using testing::replaceHook;

// Also the reference for the snapshot's content, which is compared with it byte for byte.
constexpr char kScript[] = "#!/bin/sh\nexit 0\n";

// Another launcher's view of the lock: a forked process takes and frees it.
// Its lock clock runs fast, so a lock that is held makes it give up after a
// few polls instead of after 45 s.
bool anotherProcessCanTakeTheLock(const std::string& directory) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Each reading is 5 s after the previous one, so nine steps cover the 45 s limit, and the
    // empty sleep makes them immediate. The hooks are set after the fork and so change the child's
    // copy alone; the parent keeps its real clock.
    int64_t now = platformWallClockMs();
    runtimeSetLockElapsedClock = [now]() mutable { return now += 5000; };
    runtimeSetLockSleep = [](int64_t) {};
    auto lock = acquireRuntimeSetLock(directory);
    // _exit skips destructors and exit handlers, so the child neither cleans up the parent's test
    // directories nor flushes its buffered output a second time.
    if (!lock) ::_exit(1);
    ::_exit(releaseRuntimeSetLock(&*lock) ? 0 : 2);
  }
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped and `status`
  // unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Failing to acquire (1), failing to release (2) and death by a signal all count as no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts lock acquisition attempts of this process.
class ClaimCounter {
 public:
  ClaimCounter()
      : hook_(replaceHook(runtimeSetLockClaimObserver, [this]() -> Status {
          // Success lets the attempt go on as usual; an error here would interfere with what is
          // being counted.
          ++claims_;
          return {};
        })) {}
  int claims() const { return claims_; }

 private:
  // Declared before the hook, so the counter is set before the first call can come and outlives
  // the last. The callback holds `this`, so a counter has to stay where it was constructed.
  int claims_ = 0;
  testing::ScopedHook<std::function<Status()>> hook_;
};

struct RunnerCall {
  std::string executable;
  std::vector<std::string> args;
};

// Starts no process: it notes the call and returns the given outcome. `calls` is held by reference
// and must outlive the runner, while `outcome` is copied.
MutationRunner recordingRunner(std::vector<RunnerCall>& calls, Status outcome = {}) {
  return [&calls, outcome](const std::string& executable, const std::vector<std::string>& args) {
    calls.push_back({executable, args});
    return outcome;
  };
}

TEST(MutationTargetDirectoryTest, TakesTheFirstDirOptionInEitherForm) {
  struct Case {
    std::vector<std::string> args;
    // No value and an empty value differ: a missing option, or a bare --dir at the end, gives
    // none, whereas "--dir=" gives "", which the comparison of directories takes as the working
    // directory.
    std::optional<std::string> target;
  } cases[] = {
      {{}, std::nullopt},
      {{"install"}, std::nullopt},
      {{"install", "--dir", "/x"}, "/x"},
      {{"install", "--dir=/x"}, "/x"},
      {{"install", "--dir="}, ""},
      {{"install", "--dir", ""}, ""},
      {{"uninstall", "--dir"}, std::nullopt},
      {{"--dir=/a", "--dir", "/b"}, "/a"},
      {{"--dir", "/a", "--dir=/b"}, "/a"},
      {{"--dir", "--dir=/b"}, "--dir=/b"},
      {{"install", "x", "--", "--dir", "/late"}, "/late"},
      {{"install", "--dirt=/x", "--DIR=/y", "-dir=/z", "--dir-x"}, std::nullopt},
      {{"install", "--dir=/a=b"}, "/a=b"},
  };
  // The option takes the next argument whatever it looks like: {"--dir", "--dir=/b"} gives
  // "--dir=/b". A "--" does not end the search, and near misses such as "--dirt=/x" do not match.
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    EXPECT_EQ(mutationTargetDirectory(test.args), test.target);
  }
}

TEST(PathsReferToSameDirectoryTest, ComparesCleanedPathsThenIdentity) {
  testing::ScopedTempDir dir;
  ASSERT_TRUE(platformMkdirAll(dir.at("a/sub"), 0755).has_value());
  ASSERT_TRUE(platformMkdir(dir.at("b"), 0755).has_value());
  ASSERT_EQ(::symlink(dir.at("a").c_str(), dir.at("link").c_str()), 0);
  ASSERT_EQ(::symlink("a", dir.at("relative-link").c_str()), 0);
  // "gone" is never created, so this link and its target differ as text and neither leads to a
  // directory that could be compared.
  ASSERT_EQ(::symlink(dir.at("gone").c_str(), dir.at("dangling").c_str()), 0);
  testing::writeFile(dir.at("f"), "x");
  ASSERT_EQ(::link(dir.at("f").c_str(), dir.at("f2").c_str()), 0);
  // Gives the relative and empty paths a known base. Declared after `dir`, it goes back to the old
  // directory before the temporary one is removed.
  testing::ScopedWorkingDirectory cwd(dir.path());
  const std::string a = dir.at("a");
  struct Case {
    std::string left, right;
    bool same;
  } cases[] = {
      {a, a, true},
      {a + "/", a, true},
      {a + "//./", a, true},
      {"a", a, true},
      {"./b/../a", a, true},
      {dir.at("a/sub/.."), a, true},
      {dir.at("link"), a, true},
      {"relative-link/", a, true},
      {a, dir.at("link"), true},
      {dir.path(), "", true},                         // empty is the working directory
      {dir.at("missing"), dir.at("missing/"), true},  // equal text needs no directory
      {dir.at("f"), dir.at("f"), true},
      {dir.at("missing"), a, false},
      {dir.at("dangling"), dir.at("gone"), false},
      {dir.at("a/sub"), a, false},  // inside is not the same
      {dir.path(), a, false},       // nor is an ancestor
      {dir.at("b"), a, false},
      {dir.at("f"), dir.at("f2"), false},  // one inode, but not a directory
  };
  // Equal text after cleaning is enough, even for a missing path or a file. Otherwise both sides
  // must lead to one existing directory, which is why two hard links to a file do not count as the
  // same.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.left + " vs " + test.right);
    EXPECT_EQ(pathsReferToSameDirectory(test.left, test.right), test.same);
  }
}

TEST(MutationRunTest, RefusesTheVersionDirectoryAsTargetBeforeTakingTheLock) {
  MutationCache cache;
  cache.writeExecutable(kScript);
  const std::string v = cache.versionDirectory();
  // An alias outside the version directory: its text differs from the real path, so it can be
  // caught only by identity.
  ASSERT_EQ(::symlink(v.c_str(), cache.at("version-link").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    // The target as the refusal must quote it: just as the user typed it, with extra separators or
    // dots kept. No value means that the run must go ahead.
    std::optional<std::string> refusedTarget;
  } cases[] = {
      {"same absolute path", {"install", "--dir", v}, "", v},
      {"trailing separator", {"install", "--dir", v + "/"}, "", v + "/"},
      {"joined form, doubled separator", {"install", "--dir=" + v + "//"}, "", v + "//"},
      {"relative", {"install", "--dir", "cache/0.8.1"}, cache.root(), "cache/0.8.1"},
      {"relative with dots", {"install", "--dir", "../cache/./0.8.1"}, cache.temporaryDirectory(), "../cache/./0.8.1"},
      {"symbolic link", {"uninstall", "--dir", cache.at("version-link")}, "", cache.at("version-link")},
      {"empty, run from inside", {"install", "--dir="}, v, ""},
      {"dot, run from inside", {"uninstall", "--dir", "."}, v, "."},
      {"first option decides", {"install", "--dir=" + v, "--dir", cache.at("other")}, "", v},
      {"behind other arguments", {"-v", "install", "pkg", "--dir", v}, "", v},
      {"missing, textually different", {"install", "--dir", cache.at("missing")}, "", std::nullopt},
      {"inside the version directory", {"install", "--dir", v + "/sub"}, "", std::nullopt},
      {"the cache above it", {"install", "--dir", cache.at("cache")}, "", std::nullopt},
      {"empty, run elsewhere", {"install", "--dir="}, cache.root(), std::nullopt},
      {"bare option at the end", {"uninstall", "--dir"}, v, std::nullopt},
      {"no option", {"install"}, v, std::nullopt},
      {"a later option does not count", {"install", "--dir", cache.at("other"), "--dir", v}, "", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Lives for one round, so the old working directory is back before the cache is deleted and
    // the next case starts. An empty `cwd` leaves the directory alone.
    std::optional<testing::ScopedWorkingDirectory> cwd;
    if (!test.cwd.empty()) cwd.emplace(test.cwd);
    ClaimCounter counter;
    std::vector<RunnerCall> calls;
    // No verifier is given, so these cases depend on the target check and not on the verdict about
    // the executable.
    const Status result =
        execBinaryWithRuntimeLockAndRunner(cache.executable(), test.args, nullptr, recordingRunner(calls));
    if (test.refusedTarget) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "refusing mutation target that overlaps the shared package cache: " + *test.refusedTarget);
      // Zero claims show that the refusal comes before the lock, so a wrong target neither waits
      // for other launchers nor disturbs them.
      EXPECT_EQ(counter.claims(), 0);
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_GE(counter.claims(), 1);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].args, test.args);
    }
    // Holds for both outcomes: after a refusal nothing was created, and after a run the lock file
    // and the snapshot are gone again.
    EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
    EXPECT_TRUE(cache.temporaryEntries().empty());
  }
}

TEST(MutationRunTest, RunsFromAVerifiedSnapshotAfterReleasingTheLock) {
  MutationCache cache;
  cache.writeExecutable(kScript);
  // Taken before the run and compared at the end, to show that the launch leaves the shared
  // directory as it was.
  const std::string cacheBefore = testing::treeListing(cache.versionDirectory());
  std::vector<std::string> verified;
  const Verifier verifier = [&](const std::string& path) -> Status {
    verified.push_back(path);
    // Both the cached set and the copy are judged under this process's lock.
    auto owner = runtimeSetLockOwner(cache.lockPath());
    // The record names this process, and the forked attempt below shows that the lock really keeps
    // others out. The verifier runs twice, so both checks are made for the cached file and again
    // for its copy.
    EXPECT_TRUE(owner.has_value() && owner->PID == ::getpid());
    EXPECT_FALSE(anotherProcessCanTakeTheLock(cache.versionDirectory()));
    return {};
  };
  // The empty argument and the one with a space would be lost or split if the arguments were
  // joined into a command line on the way.
  const std::vector<std::string> args = {"install", "--dir", cache.at("target"), "", "two words"};
  int runs = 0;
  const MutationRunner runner = [&](const std::string& executable, const std::vector<std::string>& given) -> Status {
    ++runs;
    EXPECT_EQ(given, args);
    // The path has the form TMPDIR/vantrel-mutation-<suffix>/vantrel, so two steps up lead to the
    // private TMPDIR.
    EXPECT_EQ(dirName(dirName(executable)), cache.temporaryDirectory());
    EXPECT_TRUE(baseName(dirName(executable)).starts_with("vantrel-mutation-")) << executable;
    EXPECT_EQ(baseName(executable), "vantrel");
    // The snapshot directory is closed to other users, while the copy keeps the cached file's
    // mode.
    EXPECT_EQ(testing::fileMode(dirName(executable)), 0700u);
    EXPECT_EQ(testing::fileMode(executable), 0755u);
    EXPECT_EQ(testing::readFile(executable), kScript);
    EXPECT_EQ(verified.size(), 2u);
    // EXPECT goes on after a failure, so the size has to be checked again before indexing.
    if (verified.size() == 2) {
      // The path that runs must be the very one that was verified, not a further copy.
      EXPECT_EQ(verified[1], executable);
    }
    // The child runs without the lock: other launchers may use the cache.
    EXPECT_FALSE(testing::pathExists(cache.lockPath()));
    EXPECT_TRUE(anotherProcessCanTakeTheLock(cache.versionDirectory()));
    return {};
  };

  const Status result = execBinaryWithRuntimeLockAndRunner(cache.executable(), args, verifier, runner);

  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(runs, 1);
  // Stops here if the verifier was never called, since the next line reads its first entry.
  ASSERT_FALSE(verified.empty());
  EXPECT_EQ(verified[0], cache.executable());
  EXPECT_TRUE(cache.temporaryEntries().empty());
  EXPECT_EQ(testing::treeListing(cache.versionDirectory()), cacheBefore);
}

TEST(MutationRunTest, ChildOutcomeIsTheResultAndTheSnapshotGoesAfterIt) {
  struct Case {
    const char* script;
    const char* error;  // null for success
  } cases[] = {
      {"exit 0", nullptr},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.script);
    MutationCache cache;
    const std::string seen = cache.at("argument0");
    // For "exit 3" the script writes its own path to argument0 and then exits with 3. The file
    // lies in the cache's root, outside the version directory and TMPDIR, so it does not upset the
    // listings below; printf adds no newline, so the content is exactly the path.
    cache.writeExecutable(std::string("#!/bin/sh\nprintf %s \"$0\" > '") + seen + "'\n" + test.script + "\n");
    // Uses the real runner, so exit codes and signals come from a real child process.
    const Status result =
        execBinaryWithRuntimeLockAndRunner(cache.executable(), {"install"}, nullptr, runMutationBinary);
    if (test.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), test.error);
    }
    const std::string argument0 = testing::readFile(seen);
    // The child's own $0 proves that the snapshot was executed, not the cached file.
    EXPECT_TRUE(argument0.starts_with(cache.temporaryDirectory() + "/vantrel-mutation-")) << argument0;
    EXPECT_TRUE(argument0.ends_with("/vantrel")) << argument0;
    EXPECT_TRUE(cache.temporaryEntries().empty());
    EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
  }
}

TEST(MutationRunTest, RunnerErrorComesBackUnchanged) {
  MutationCache cache;
  cache.writeExecutable(kScript);
  std::vector<RunnerCall> calls;
  // The runner's error names a path that does not exist here; finding the same text in the result
  // shows that the launcher adds no context of its own.
  const Status result = execBinaryWithRuntimeLockAndRunner(
      cache.executable(), {"install"}, nullptr,
      recordingRunner(calls, fail(Error::fromErrno("start /somewhere/vantrel", ENOEXEC))));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "start /somewhere/vantrel: Exec format error");
  // The errno survives as well as the text, so a caller can still tell the kind of failure.
  EXPECT_TRUE(result.error().is(ENOEXEC));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(cache.temporaryEntries().empty());
  // A failed start must not leave the lock behind for other launchers.
  EXPECT_TRUE(anotherProcessCanTakeTheLock(cache.versionDirectory()));
}

TEST(MutationRunTest, UnusableCacheFailsWithTheLockFreedAndNothingCopied) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the cache is passed
    // in since each round builds a new one.
    void (*prepare)(const MutationCache&);
    bool verifierRejects;
  } cases[] = {
      {"missing executable", [](const MutationCache&) {}, false},
      {"hard-linked executable",
       [](const MutationCache& c) {
         c.writeExecutable(kScript);
         // The second name lies outside the version directory, so a listing of that directory
         // would not reveal it. The link count, now 2, does.
         ASSERT_EQ(::link(c.executable().c_str(), c.at("second-link").c_str()), 0);
       },
       false},
      {"candidate check fails", [](const MutationCache& c) { c.writeExecutable(kScript); }, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MutationCache cache;
    test.prepare(cache);
    // Taken after the preparation, so it describes the state that the failed launch has to leave
    // unchanged.
    const std::string cacheBefore = testing::treeListing(cache.versionDirectory());
    // Stays empty unless the case wants a rejection, so the first two cases fail without a
    // verifier's help.
    Verifier verifier;
    if (test.verifierRejects) verifier = [](const std::string&) -> Status { return fail("exit status 1"); };
    std::vector<RunnerCall> calls;
    const Status result =
        execBinaryWithRuntimeLockAndRunner(cache.executable(), {"install"}, verifier, recordingRunner(calls));
    ASSERT_FALSE(result.has_value());
    // Three different causes share one message, and the verifier's own "exit status 1" does not
    // show through.
    EXPECT_EQ(result.error().message(), "cached runtime assets changed before mutation launch");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(cache.temporaryEntries().empty());
    EXPECT_EQ(testing::treeListing(cache.versionDirectory()), cacheBefore);
    EXPECT_TRUE(anotherProcessCanTakeTheLock(cache.versionDirectory()));
  }
}

TEST(MutationRunTest, SnapshotErrorComesBackWithTheLockFreed) {
  MutationCache cache;
  cache.writeExecutable(kScript);
  int cleanups = 0;
  // Counts the cleanups that go through the launcher's hook and still removes the directory, so
  // that a call would be noticed without leaving anything behind.
  auto cleanupHook = replaceHook(runtimeMutationSnapshotCleanup, [&](const std::string& directory) {
    ++cleanups;
    return platformRemoveAll(directory);
  });
  // The cached binary passes, its copy does not.
  const Verifier verifier = [&](const std::string& path) -> Status {
    // The path tells the two checks apart: the cached executable comes first and passes, and a
    // different path can only be the copy.
    if (path == cache.executable()) return {};
    return fail("exit status 1");
  };
  std::vector<RunnerCall> calls;
  const Status result =
      execBinaryWithRuntimeLockAndRunner(cache.executable(), {"install"}, verifier, recordingRunner(calls));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "private mutation runtime snapshot failed verification");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(cleanups, 0);  // the failed snapshot removed itself
  EXPECT_TRUE(cache.temporaryEntries().empty());
  EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
  EXPECT_TRUE(anotherProcessCanTakeTheLock(cache.versionDirectory()));
}

TEST(MutationRunTest, FailedCleanupWarnsAndKeepsTheResult) {
  struct Case {
    Status runnerOutcome;
  } cases[] = {{Status{}}, {fail("exit status 3")}};
  // With a successful child the cleanup failure must not turn the result into an error, and with a
  // failed one it must not hide the child's own error.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.runnerOutcome ? "child succeeded" : "child failed");
    MutationCache cache;
    cache.writeExecutable(kScript);
    std::vector<std::string> cleaned;
    auto cleanupHook = replaceHook(runtimeMutationSnapshotCleanup, [&](const std::string& directory) -> Status {
      cleaned.push_back(directory);
      // Removed for real, so that the test leaves nothing behind; the
      // failure reported below is the one under test.
      ignoreError(platformRemoveAll(directory));
      // Gives the text "unlinkat <directory>/vantrel: Device or resource busy", which has to
      // reappear at the end of the warning.
      return fail(Error::fromErrno("unlinkat " + directory + "/vantrel", EBUSY));
    });
    std::vector<RunnerCall> calls;
    ::testing::internal::CaptureStderr();
    const Status result = execBinaryWithRuntimeLockAndRunner(cache.executable(), {"install"}, nullptr,
                                                             recordingRunner(calls, test.runnerOutcome));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both sizes are asserted before the first entries are read below.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0], dirName(calls[0].executable));
    // Compares the whole of stderr, so an additional message would fail the test too.
    EXPECT_EQ(err, "vantrel: warning: private mutation snapshot cleanup failed: unlinkat " + cleaned[0] +
                       "/vantrel: Device or resource busy\n");
    EXPECT_EQ(result.has_value(), test.runnerOutcome.has_value());
    if (!result) {
      EXPECT_EQ(result.error().message(), "exit status 3");
    }
    EXPECT_TRUE(cache.temporaryEntries().empty());
  }
}

TEST(MutationRunTest, FailedReleaseNeverStartsTheChild) {
  MutationCache cache;
  cache.writeExecutable(kScript);
  std::vector<std::string> cleaned;
  auto cleanupHook = replaceHook(runtimeMutationSnapshotCleanup, [&](const std::string& directory) {
    cleaned.push_back(directory);
    return platformRemoveAll(directory);
  });
  // Someone removes the lock file under the holder while the copy is being
  // verified: the explicit release then finds the lock no longer its own.
  const Verifier verifier = [&](const std::string& path) -> Status {
    // Acts on the second check, when the snapshot already exists. Removing the lock on the first
    // would upset an earlier stage instead of the release.
    if (path != cache.executable()) {
      EXPECT_TRUE(platformUnlink(cache.lockPath()).has_value());
    }
    return {};
  };
  std::vector<RunnerCall> calls;
  const Status result =
      execBinaryWithRuntimeLockAndRunner(cache.executable(), {"install"}, verifier, recordingRunner(calls));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "package-cache runtime-set publication lock ownership changed");
  // Without a confirmed release the runner is never called, even though both checks passed.
  EXPECT_TRUE(calls.empty());
  // The snapshot had been completed by then, so it is removed through the hook, unlike one that
  // fails its own verification.
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_TRUE(baseName(cleaned[0]).starts_with("vantrel-mutation-"));
  EXPECT_TRUE(cache.temporaryEntries().empty());
  EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
}

TEST(MutationRunTest, UnsafeOrMissingVersionDirectoryIsRefusedWithoutALock) {
  MutationCache cache;
  cache.writeExecutable(kScript);
  ASSERT_EQ(::symlink(cache.versionDirectory().c_str(), cache.at("linked-version").c_str()), 0);
  // One counter and one list serve both launches, so the zero checks at the end cover the two
  // together.
  ClaimCounter counter;
  std::vector<RunnerCall> calls;

  // The link leads to a valid version directory with a good executable; the refusal is for the
  // link itself, and the message names it, not its target.
  const Status linked = execBinaryWithRuntimeLockAndRunner(cache.at("linked-version/vantrel"), {"install"}, nullptr,
                                                           recordingRunner(calls));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "refusing unsafe package-cache directory: " + cache.at("linked-version"));

  const Status missing = execBinaryWithRuntimeLockAndRunner(cache.at("nowhere/0.8.1/vantrel"), {"install"}, nullptr,
                                                            recordingRunner(calls));
  ASSERT_FALSE(missing.has_value());
  // A missing directory is reported as the plain lookup error with its errno, not as an unsafe
  // directory.
  EXPECT_TRUE(missing.error().is(ENOENT));
  EXPECT_EQ(missing.error().message(), "lstat " + cache.at("nowhere/0.8.1") + ": No such file or directory");

  EXPECT_EQ(counter.claims(), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
}

TEST(MutationRunTest, MissingRunnerIsRefusedFirst) {
  MutationCache cache;
  ClaimCounter counter;
  // Other things are wrong here as well: the target is the version directory and no executable was
  // written. Getting the runner's message shows that this check comes before those.
  const Status result = execBinaryWithRuntimeLockAndRunner(
      cache.executable(), {"install", "--dir", cache.versionDirectory()}, nullptr, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "missing mutation runtime runner");
  EXPECT_EQ(counter.claims(), 0);
}

}  // namespace
}  // namespace vantrel
