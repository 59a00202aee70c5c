// Warm start: the launcher with a ready package cache, next to a direct run
// of the native tool it hands over to, the floor of the design (a C program
// making only the system calls a warm start needs) and, when given, Bazelisk
// (a Go launcher of the same kind) launching the same tool from its own warm
// cache.
//   warm_start_bench [--quick] [--runs N] [--bazelisk PROGRAM]
// Every launcher is run in the same interleaved rounds (one launch of each
// per round, the order rotating), so that a change of machine load falls on
// all of them alike; the bursts of 32 are interleaved the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bench.h"
#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"

extern char** environ;

namespace {

using vantrel::bench::Sample;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "warm_start_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Launch {
  std::string program;
  std::vector<std::string> args;
};

pid_t spawnQuiet(const Launch& launch) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + launch.program);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void waitOk(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a run failed (status " + std::to_string(status) + ")");
}

// Runs `count` launches at once, or one after another, and waits for all.
void burst(const Launch& launch, int count, bool atOnce) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pids.push_back(spawnQuiet(launch));
    if (!atOnce) waitOk(pids.back());
  }
  if (atOnce) {
    for (pid_t pid : pids) waitOk(pid);
  }
}

struct Contender {
  std::string name;
  std::function<void()> run;
  std::vector<double> ms;
};

// `rounds` rounds after `warmup` untimed ones; each round runs every
// contender once, starting with a different one each round.
void interleave(std::vector<Contender>& contenders, int rounds, int warmup) {
  const size_t n = contenders.size();
  for (int round = -warmup; round < rounds; ++round) {
    for (size_t i = 0; i < n; ++i) {
      Contender& c = contenders[(static_cast<size_t>(round + warmup) + i) % n];
      const int64_t start = vantrel::platformMonotonicNs();
      c.run();
      if (round >= 0) c.ms.push_back(static_cast<double>(vantrel::platformMonotonicNs() - start) / 1e6);
    }
  }
}

// The launcher's median minus the direct run's; min and max are those of
// the round-by-round differences.
Sample addedCost(const std::vector<double>& launcher, const std::vector<double>& direct) {
  std::vector<double> differences;
  for (size_t i = 0; i < launcher.size() && i < direct.size(); ++i) differences.push_back(launcher[i] - direct[i]);
  Sample s = vantrel::bench::summarize(differences);
  s.median = vantrel::bench::summarize(launcher).median - vantrel::bench::summarize(direct).median;
  return s;
}

// Bazelisk's own warm cache for the stand-in, laid out the way Bazelisk
// finds a downloaded release without going to the network.
void prepareBazeliskHome(const std::string& home, const std::string& tool) {
  auto bytes = vantrel::platformOpen(tool, O_RDONLY);
  if (!bytes) die(bytes.error().message());
  auto content = bytes->readAll();
  if (!content) die(content.error().message());
  auto digest = vantrel::sha256Of(*content);
  if (!digest) die(digest.error().message());
  const std::string sum = vantrel::hexEncode(*digest);
#if defined(__aarch64__)
  const std::string platform = "linux-arm64";
#else
  const std::string platform = "linux-x86_64";
#endif
  const std::string metadata = home + "/downloads/metadata/bazelbuild";
  const std::string bin = home + "/downloads/sha256/" + sum + "/bin";
  if (!vantrel::platformMkdirAll(metadata, 0755) || !vantrel::platformMkdirAll(bin, 0755)) {
    die("cannot lay out " + home);
  }
  auto pin = vantrel::platformOpen(metadata + "/bazel-7.4.1-" + platform, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!pin || !pin->writeAll(sum.data(), sum.size()) || !pin->close()) die("cannot write Bazelisk's metadata");
  auto copy = vantrel::platformOpen(bin + "/bazel", O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!copy || !copy->writeAll(content->data(), content->size()) || !copy->close()) die("cannot place the tool");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  int rounds = 40;
  std::string bazelisk;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      runs = 40, rounds = 6;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--bazelisk") == 0 && i + 1 < argc) {
      bazelisk = argv[++i];
    } else {
      die(std::string("unknown argument ") + argv[i] +
          " (usage: warm_start_bench [--quick] [--runs N] [--bazelisk PROGRAM])");
    }
  }
  auto dir = vantrel::platformMkdirTemp("/tmp", "vantrel-bench-*", 0755);
  if (!dir) die(dir.error().message());
  const std::string versionDir = *dir + "/cache/0.8.1";
  const std::string cached = versionDir + "/vantrel";
  const std::string home = *dir + "/home";  // empty: no user settings of either launcher
  const std::string work = *dir + "/work";  // no WORKSPACE or MODULE.bazel above it
  for (const std::string& made : {versionDir, home, work}) {
    if (!vantrel::platformMkdirAll(made, 0755)) die("cannot create " + made);
  }
  if (std::system(("cp " + std::string(BENCH_STANDIN) + " " + cached + " && chmod 0755 " + cached).c_str()) != 0) {
    die("cannot place the tool");
  }
  ::setenv("ZELK_CACHE_DIR", (*dir + "/cache").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  if (!bazelisk.empty()) {
    prepareBazeliskHome(*dir + "/bazelisk", BENCH_STANDIN);
    ::setenv("BAZELISK_HOME", (*dir + "/bazelisk").c_str(), 1);
    ::setenv("USE_BAZEL_VERSION", "7.4.1", 1);
  }
  if (::chdir(work.c_str()) != 0) die("cannot enter " + work);

  const Launch direct{cached, {"hello", "world"}};
  const Launch floor{BENCH_FLOOR, {versionDir, "hello", "world"}};
  const Launch warm{BENCH_LAUNCHER, {"hello", "world"}};
  const Launch eager{BENCH_EAGER_LAUNCHER, {"hello", "world"}};
  const Launch peer{bazelisk, {"hello", "world"}};
  auto once = [](const Launch& launch) { return [&launch] { waitOk(spawnQuiet(launch)); }; };

  std::vector<Contender> serial = {
      {"native tool run directly", once(direct), {}},
      {"warm start floor (C program)", once(floor), {}},
      {"warm start (lock, check, exec)", once(warm), {}},
      {"warm start, network stack linked eagerly", once(eager), {}},
      // A value other than "debug" leaves the trace off: this row shows what
      // the setting costs a warm start.
      {"warm start, VANTREL_LOG=info (no trace)",
       [&] {
         ::setenv("VANTREL_LOG", "info", 1);
         waitOk(spawnQuiet(warm));
         ::unsetenv("VANTREL_LOG");
       },
       {}},
  };
  if (!bazelisk.empty()) serial.push_back({"Bazelisk 1.28.1 warm start (same tool)", once(peer), {}});
  interleave(serial, runs, 5);
  const auto sample = [&](size_t i) { return vantrel::bench::summarize(serial[i].ms); };

  std::vector<Contender> wide = {
      {"32 native tools at once", [&] { burst(direct, 32, true); }, {}},
      {"32 warm launches one after another", [&] { burst(warm, 32, false); }, {}},
      {"32 warm launchers at once", [&] { burst(warm, 32, true); }, {}},
  };
  interleave(wide, rounds, 1);

  vantrel::bench::printHeader();
  const std::string directName = serial[0].name, floorName = serial[1].name, warmName = serial[2].name;
  vantrel::bench::printRow(directName, sample(0), "ms", "-", 0);
  vantrel::bench::printRow(floorName, sample(1), "ms", directName, sample(0).median);
  vantrel::bench::printRow(warmName, sample(2), "ms", floorName, sample(1).median);
  vantrel::bench::printRow(serial[3].name, sample(3), "ms", warmName, sample(2).median);
  vantrel::bench::printRow(serial[4].name, sample(4), "ms", warmName, sample(2).median);
  const Sample ours = addedCost(serial[2].ms, serial[0].ms);
  if (!bazelisk.empty()) {
    vantrel::bench::printRow(serial[5].name, sample(5), "ms", directName, sample(0).median);
    const Sample theirs = addedCost(serial[5].ms, serial[0].ms);
    vantrel::bench::printRow("added cost per launch: warm start", ours, "ms", "added cost per launch: Bazelisk",
                             theirs.median);
    vantrel::bench::printRow("added cost per launch: Bazelisk", theirs, "ms", "-", 0);
  } else {
    vantrel::bench::printRow("added cost per launch: warm start", ours, "ms", "-", 0);
  }
  const Sample directWide = vantrel::bench::summarize(wide[0].ms);
  const Sample warmSequence = vantrel::bench::summarize(wide[1].ms);
  vantrel::bench::printRow(wide[0].name, directWide, "ms", "-", 0);
  vantrel::bench::printRow(wide[1].name, warmSequence, "ms", "-", 0);
  vantrel::bench::printRow(wide[2].name, vantrel::bench::summarize(wide[2].ms), "ms", wide[1].name,
                           warmSequence.median);
  // The figures are out; a directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*dir));
  return 0;
}
