// Process states that supervisors, containers and shells hand the launcher
// without its asking: resource limits, signal dispositions, a umask, a
// seccomp profile, a mount namespace without /proc or with noexec mounts.
// A wrapper sets the state and execs the launcher in the same process. Each
// state either lets the launcher do its job, or ends the run with one line
// that names the state and status 1; either way the package cache and the
// temporary directory hold what they held before (plus the release where
// it was installed), and nothing is downloaded for a cached release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/platform_unix.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kProgress = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

std::string archiveURL() { return "https://" VANTREL_TEST_RELEASE_HOST + SystemWorld::releasePath(releaseAssetName); }

enum class Needs { nothing, root, seccomp, native, rootNative };

struct StateCase {
  const char* name;
  bool warm;  // a good release is cached before the run
  Needs needs;
  /// The wrapper's options and the launcher's arguments.
  std::vector<std::string> state;
  std::vector<std::string> args;
  int exitStatus;
  /// Standard error. "*" stands for any text within a line (a scratch
  /// directory's random name, a library's words).
  std::string err;
  std::vector<std::string> environment = {};
  std::function<void(SystemWorld&)> arrange = {};
  /// Checks of what the tool saw, from its report, when it ran.
  std::function<void(const std::string& report)> toolSaw = {};
  /// What the run is to clear away: put in place after the cache's listing
  /// is taken.
  std::function<void(SystemWorld&)> litter = {};
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// The placeholders of a case's texts: {dir} the world's own directory,
// {cache} the package cache, {version} the version directory, {binary} the
// cached binary, {tmp} the temporary directory, {url} the archive's URL and
// {progress} the progress line.
std::string expand(SystemWorld& world, std::string text) {
  const std::pair<std::string, std::string> words[] = {
      {"{dir}", world.dir().path()},     {"{cache}", world.dir().at("cache")},
      {"{version}", world.versionDir()}, {"{binary}", world.cachedBinary()},
      {"{tmp}", world.tmpdir()},         {"{url}", archiveURL()},
      {"{progress}", kProgress}};
  for (const auto& [word, value] : words) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size())) {
      text.replace(at, word.size(), value);
    }
  }
  return text;
}

bool matchesPattern(const std::string& pattern, const std::string& text) {
  std::string expression;
  for (char c : pattern) {
    if (c == '*') {
      expression += "[^\n]*";
    } else if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) {
      expression += std::string("\\") + c;
    } else {
      expression += c;
    }
  }
  return std::regex_match(text, std::regex(expression));
}

// The report's "sigign" word: bit N-1 stands for signal N.
bool ignores(const std::string& report, int signal) {
  const size_t at = report.find("sigign ");
  const uint64_t ignored = at == std::string::npos ? 0 : std::stoull(report.substr(at + 7, 16), nullptr, 16);
  return (ignored >> (signal - 1)) & 1;
}

class HostileStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(HostileStateTest, DoesTheJobOrNamesTheStateAndLeavesNothing) {
  const StateCase& c = GetParam();
  if ((c.needs == Needs::root || c.needs == Needs::rootNative) && ::geteuid() != 0) {
    GTEST_SKIP() << "mounts and a change of user need root";
  }
  if (c.needs == Needs::rootNative && VANTREL_TEST_EMULATED) {
    GTEST_SKIP() << "qemu-user starts threads of its own, which a process limit of 1 refuses";
  }
  if (c.needs == Needs::seccomp && VANTREL_TEST_EMULATED) {
    GTEST_SKIP() << "a seccomp filter sees the emulator's system calls under qemu-user, not the launcher's";
  }
  if (c.needs == Needs::native && VANTREL_TEST_EMULATED) {
    GTEST_SKIP() << "an address-space limit binds the emulator's own reservations under qemu-user";
  }
  if (c.needs == Needs::native && VANTREL_TEST_SANITIZED) {
    GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow memory";
  }
  if (c.state.size() >= 2 && c.state[1].starts_with("NOFILE=") && VANTREL_TEST_SANITIZED) {
    GTEST_SKIP() << "UndefinedBehaviorSanitizer opens a pipe to check a dynamic type, and the descriptor limit, "
                    "set to what the launcher itself needs, refuses it";
  }
  if (c.state == std::vector<std::string>{"--no-proc"} && VANTREL_TEST_SANITIZED) {
    GTEST_SKIP() << "AddressSanitizer's runtime reads its memory map from /proc at every start";
  }
  SystemWorld world;
  if (c.warm) world.seedCache(VANTREL_TEST_STANDIN);
  ASSERT_TRUE(platformMkdirAll(world.versionDir(), 0755).has_value());
  if (c.arrange) c.arrange(world);
  std::string launcher = VANTREL_TEST_INSTALLED_LAUNCHER;
  if (std::find(c.state.begin(), c.state.end(), "--nobody") != c.state.end()) {
    // The build tree may lie where only root can enter: uid 65534 runs a
    // copy, in a world it owns.
    launcher = world.dir().at("home/vantrel");
    writeFile(launcher, readFile(VANTREL_TEST_INSTALLED_LAUNCHER), 0755);
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + world.dir().path()).c_str()), 0);
  }
  const std::string cacheBefore = treeListing(world.dir().at("cache"));
  if (c.litter) c.litter(world);
  const std::string report = world.dir().at("report");

  std::vector<std::string> argv = {VANTREL_TEST_HOSTILE_STATE};
  for (const std::string& word : c.state) argv.push_back(expand(world, word));
  argv.push_back("--");
  argv.push_back(launcher);
  for (const std::string& arg : c.args) argv.push_back(expand(world, arg));
  std::vector<std::string> extra = {"VANTREL_STANDIN_REPORT=" + report};
  for (const std::string& entry : c.environment) extra.push_back(expand(world, entry));
  // LeakSanitizer checks at exit from a thread of its own, which a process
  // limit of 1 refuses: leaks go unchecked there, the rest is checked.
  if (VANTREL_TEST_SANITIZED && std::find(c.state.begin(), c.state.end(), "NPROC=1") != c.state.end()) {
    extra.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  RunOptions options;
  options.environment = world.environment(world.tmpdir(), extra);
  const RunResult run = runProgram(argv, options);

  EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
  const std::string expected = expand(world, c.err);
  EXPECT_TRUE(matchesPattern(expected, run.err)) << "expected:\n" << expected << "got:\n" << run.err;
  if (c.warm) {
    EXPECT_TRUE(world.host().requests().empty()) << "a cached release was downloaded";
  }
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
  if (c.warm || c.exitStatus != 0) {
    EXPECT_EQ(treeListing(world.dir().at("cache")), cacheBefore);
  } else {
    EXPECT_EQ(entriesOf(world.versionDir()), std::vector<std::string>{"vantrel"});
    EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  }
  EXPECT_EQ(pathExists(report), c.exitStatus == 0);
  if (c.toolSaw && pathExists(report)) c.toolSaw(readFile(report));
}

const std::vector<std::string> kRun = {"run"};
const std::vector<std::string> kInstall = {"install", "--dir", "{dir}/target"};

void onlyStandardDescriptors(const std::string& report) {
  EXPECT_EQ(reportedDescriptors(report), (std::vector<std::string>{"0", "1", "2"})) << report;
}

// The tool gets `signal` as the launcher was given it: ignored or not.
std::function<void(const std::string&)> toolFinds(int signal, bool ignored) {
  return [=](const std::string& report) { EXPECT_EQ(ignores(report, signal), ignored) << report; };
}

std::vector<StateCase> stateCases() {
  const std::string tooFewToCheck =
      "vantrel: too few file descriptors for checking the cached release: RLIMIT_NOFILE is * and 5 are open, 3 more "
      "are needed\n";
  const std::string notRun = "vantrel: could not run the candidate check: start ";
  // clang-format off
  return {
      // Descriptors: too few to take the lock beside the check, or to
      // download; enough for either.
      {"SixDescriptorsWarm", true, Needs::nothing, {"--rlimit", "NOFILE=6"}, kRun, 1, tooFewToCheck},
      {"SevenDescriptorsCold", false, Needs::nothing, {"--rlimit", "NOFILE=7"}, kRun, 1, tooFewToCheck},
      {"EightDescriptorsWarm", true, Needs::nothing, {"--rlimit", "NOFILE=8"}, kRun, 0, ""},
      {"EightDescriptorsMutation", true, Needs::nothing, {"--rlimit", "NOFILE=8"}, kInstall, 0, ""},
      {"TenDescriptorsCold", false, Needs::nothing, {"--rlimit", "NOFILE=10"}, kRun, 1,
       "vantrel: too few file descriptors for a download: RLIMIT_NOFILE is 10 and 5 are open, 6 more are needed\n"},
      {"ElevenDescriptorsCold", false, Needs::nothing, {"--rlimit", "NOFILE=11"}, kRun, 0, "{progress}"},
      // A file-size limit below the archive: the write fails and says why;
      // the tool gets the limit, and SIGXFSZ back at its default.
      {"FileSizeLimitCold", false, Needs::nothing, {"--rlimit", "FSIZE=4096"}, kRun, 1,
       "{progress}vantrel: download failed: write {tmp}/zelk-install-*/zelk.tar.gz: File too large "
       "(RLIMIT_FSIZE is 4096 bytes)\n"},
      {"FileSizeLimitWarm", true, Needs::nothing, {"--rlimit", "FSIZE=4096"}, kRun, 0, "", {}, {},
       [](const std::string& report) {
         toolFinds(SIGXFSZ, false)(report);
         EXPECT_NE(report.find("\nfsize 4096\n"), std::string::npos) << report;
       }},
      // The candidate check cannot start: no verdict on the release.
      {"ProcessLimitWarm", true, Needs::rootNative, {"--nobody", "--rlimit", "NPROC=1"}, kRun, 1,
       notRun + "{binary}: Resource temporarily unavailable (RLIMIT_NPROC is 1)\n"},
      {"ProcessLimitCold", false, Needs::rootNative, {"--nobody", "--rlimit", "NPROC=1"}, kRun, 1,
       "{progress}" + notRun + "{tmp}/zelk-install-*/vantrel: Resource temporarily unavailable (RLIMIT_NPROC is 1)\n"},
      {"NoexecCacheWarm", true, Needs::root, {"--noexec", "{cache}"}, kRun, 1,
       notRun + "{binary}: Permission denied: {version} is on a file system mounted noexec\n"},
      {"NoexecCacheCold", false, Needs::root, {"--noexec", "{cache}"}, kRun, 1,
       "vantrel: no release can run from {version}: it is on a file system mounted noexec\n"},
      {"NoexecTemporaryDirectoryMutation", true, Needs::root, {"--noexec", "{tmp}"}, kInstall, 1,
       notRun + "{tmp}/vantrel-mutation-*/vantrel: Permission denied: {tmp}/vantrel-mutation-* is on a file system "
       "mounted noexec\n"},
      // A junk lock file far larger than any owner record, left long ago,
      // under an address-space limit below its size: refused unread, and
      // reclaimed.
      {"LargeJunkLockUnderAnAddressSpaceLimitWarm", true, Needs::native, {"--rlimit", "AS=134217728"}, kRun, 0, "",
       {}, {}, {},
       [](SystemWorld& w) {
         const std::string lock = w.versionDir() + "/.vantrel-runtime.lock";
         writeFile(lock, "junk", 0600);
         ASSERT_EQ(::truncate(lock.c_str(), 256 << 20), 0);
         const timeval old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
         ASSERT_EQ(::utimes(lock.c_str(), old), 0);
       }},
      // Dispositions the launcher's work needs, given back to the tool.
      {"ChildSignalIgnoredWarm", true, Needs::nothing, {"--ignore", std::to_string(SIGCHLD)}, kRun, 0, "", {}, {},
       toolFinds(SIGCHLD, true)},
      {"ChildSignalIgnoredCold", false, Needs::nothing, {"--ignore", std::to_string(SIGCHLD)}, kRun, 0, "{progress}",
       {}, {}, toolFinds(SIGCHLD, true)},
      {"ChildSignalIgnoredMutation", true, Needs::nothing, {"--ignore", std::to_string(SIGCHLD)}, kInstall, 0, "",
       {}, {}, toolFinds(SIGCHLD, true)},
      {"PipeSignalIgnoredWarm", true, Needs::nothing, {"--ignore", std::to_string(SIGPIPE)}, kRun, 0, "", {}, {},
       toolFinds(SIGPIPE, true)},
      // Standard error read by a reader that went away ("2>&1 | head -1")
      // while a retry is announced.
      {"StandardErrorPipeClosedCold", false, Needs::nothing, {"--broken-stderr"}, kRun, 0, "", {},
       [](SystemWorld& w) {
         ResponseRule unavailable;
         unavailable.status = 503;
         w.host().queueRule(SystemWorld::releasePath(releaseAssetName), unavailable);
       },
       toolFinds(SIGPIPE, false)},
      // umask 0777: the launcher's own directories stay usable, and the tool
      // gets the umask back.
      {"UmaskDenyingEverythingCold", false, Needs::nothing, {"--umask", "0777"}, kRun, 0, "{progress}", {},
       [](SystemWorld& w) { ASSERT_TRUE(platformRemoveAll(w.dir().at("cache")).has_value()); },
       [](const std::string& report) { EXPECT_NE(report.find("\numask 0777\n"), std::string::npos) << report; }},
      // No /proc: nothing of the launcher's reaches the tool or the mutation
      // child.
      {"NoProcCold", false, Needs::root, {"--no-proc"}, kRun, 0, "{progress}", {}, {}, onlyStandardDescriptors},
      {"NoProcMutationCold", false, Needs::root, {"--no-proc"}, kInstall, 0, "{progress}", {}, {},
       onlyStandardDescriptors},
      // A proxy that closes the tunnel right after establishing it, once.
      {"TunnelClosedOnceCold", false, Needs::nothing, {}, kRun, 0,
       "{progress}vantrel: retrying in 1s: download failed: Get \"{url}\": *\n", {},
       [](SystemWorld& w) { w.proxy().closeTunnelsOnceEstablished(1); }},
      // A certificate bundle that is a FIFO without a writer.
      {"CertificateFileIsAFIFOCold", false, Needs::nothing, {}, kRun, 1,
       "{progress}vantrel: download failed: Get \"{url}\": SSL_CERT_FILE: {dir}/bundle is not a regular file\n",
       {"SSL_CERT_FILE={dir}/bundle"},
       [](SystemWorld& w) { ASSERT_EQ(::mkfifo(w.dir().at("bundle").c_str(), 0600), 0); }},
      // A mirror directory reached through ".." after a symbolic link.
      {"MirrorBehindDotDotAfterALinkCold", false, Needs::nothing, {}, kRun, 0, "{progress}",
       {"VANTREL_RELEASE_MIRROR={dir}/link/../air"},
       [](SystemWorld& w) {
         ASSERT_TRUE(platformMkdirAll(w.dir().at("deep/inner"), 0755).has_value());
         ASSERT_TRUE(platformMkdirAll(w.dir().at("deep/air"), 0755).has_value());
         ASSERT_EQ(::symlink(w.dir().at("deep/inner").c_str(), w.dir().at("link").c_str()), 0);
         for (const std::string& name : {std::string(releaseAssetName), std::string("checksums.txt")}) {
           writeFile(w.dir().at("deep/air/" + name), readFile(w.releaseDir() + "/" + name));
         }
       }},
      // A seccomp profile older than getrandom. OpenSSL has no fallback of
      // its own on kernels that have the call: a download fails with
      // libcurl's word for it and changes nothing.
      {"GetrandomDeniedWarm", true, Needs::seccomp, {"--deny", "getrandom"}, kRun, 0, ""},
      {"GetrandomDeniedCold", false, Needs::seccomp, {"--deny", "getrandom"}, kRun, 1,
       "{progress}vantrel: download failed: Get \"{url}\": insufficient randomness\n"},
  };
  // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStateTest, ::testing::ValuesIn(stateCases()),
                         [](const ::testing::TestParamInfo<StateCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vantrel::testing
