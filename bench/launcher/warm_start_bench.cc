// Warm start: the launcher with a ready package cache, next to a direct run
// of the native tool it hands over to.
//   warm_start_bench [--quick] [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bench.h"
#include "core/platform_unix.h"

extern char** environ;

namespace {

using vantrel::bench::Sample;

pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void waitOk(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "warm_start_bench: a run failed (status %d)\n", status);
    std::exit(1);
  }
}

Sample timeSerial(const std::string& program, int runs) {
  return vantrel::bench::timeRuns(runs, 5, [&] { waitOk(spawnQuiet(program, {"hello", "world"})); },
                                  vantrel::platformMonotonicNs);
}

Sample timeParallel(const std::string& program, int width, int rounds) {
  return vantrel::bench::timeRuns(rounds, 1, [&] {
    std::vector<pid_t> pids;
    for (int i = 0; i < width; ++i) pids.push_back(spawnQuiet(program, {"hello", "world"}));
    for (pid_t pid : pids) waitOk(pid);
  }, vantrel::platformMonotonicNs);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) runs = 40, rounds = 4;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  auto dir = vantrel::platformMkdirTemp("/tmp", "vantrel-bench-*", 0755);
  if (!dir) return 1;
  const std::string versionDir = *dir + "/cache/0.8.1";
  if (!vantrel::platformMkdirAll(versionDir, 0755)) return 1;
  const std::string cached = versionDir + "/vantrel";
  if (std::system(("cp " + std::string(BENCH_STANDIN) + " " + cached + " && chmod 0755 " + cached).c_str()) != 0) {
    return 1;
  }
  ::setenv("ZELK_CACHE_DIR", (*dir + "/cache").c_str(), 1);

  vantrel::bench::printHeader();
  const Sample direct = timeSerial(cached, runs);
  vantrel::bench::printRow("native tool run directly", direct, "ms", "-", 0);
  const Sample warm = timeSerial(BENCH_LAUNCHER, runs);
  vantrel::bench::printRow("warm start (lock, check, exec)", warm, "ms", "native tool run directly", direct.median);
  const Sample eager = timeSerial(BENCH_EAGER_LAUNCHER, runs);
  vantrel::bench::printRow("warm start, network stack linked eagerly", eager, "ms", "warm start (lock, check, exec)",
                           warm.median);
  const Sample directWide = timeParallel(cached, 32, rounds);
  vantrel::bench::printRow("32 native tools at once", directWide, "ms", "-", 0);
  const Sample warmWide = timeParallel(BENCH_LAUNCHER, 32, rounds);
  vantrel::bench::printRow("32 warm launchers at once", warmWide, "ms", "32 native tools at once", directWide.median);
  // The figures are out; a directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*dir));
  return 0;
}
