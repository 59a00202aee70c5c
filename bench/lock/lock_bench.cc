// Throughput of the runtime-set lock under contention, and the cost of one
// uncontended cycle next to the two fsyncs it cannot avoid (the claim's
// record and the refreshed record are each synced once).
//   lock_bench [--quick] [--dir DIR]
// Every cycle is acquire + refresh + release on one directory. Contending
// workers are forked processes, each running cycles for a fixed time.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bench.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock.h"

namespace {

using vantrel::bench::Sample;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "lock_bench: %s\n", message.c_str());
  std::exit(1);
}

bool cycle(const std::string& dir) {
  auto held = vantrel::acquireRuntimeSetLock(dir);
  if (!held) return false;
  const bool refreshed = vantrel::refreshRuntimeSetLock(&*held).has_value();
  return vantrel::releaseRuntimeSetLock(&*held).has_value() && refreshed;
}

// Cycles per second of `workers` processes together over `durationNs`.
double contendedRate(const std::string& dir, int workers, int64_t durationNs) {
  int go[2], counts[2];
  if (::pipe(go) != 0 || ::pipe(counts) != 0) die("pipe failed");
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // all workers start together
      const int64_t end = vantrel::platformMonotonicNs() + durationNs;
      int64_t done = 0;
      while (vantrel::platformMonotonicNs() < end) {
        if (!cycle(dir)) ::_exit(1);
        ++done;
      }
      (void)!::write(counts[1], &done, sizeof done);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(counts[1]);
  const int64_t start = vantrel::platformMonotonicNs();
  ::close(go[1]);
  int64_t total = 0;
  for (int w = 0; w < workers; ++w) {
    int64_t done = 0;
    if (::read(counts[0], &done, sizeof done) != static_cast<ssize_t>(sizeof done)) die("a worker failed");
    total += done;
  }
  const int64_t elapsed = vantrel::platformMonotonicNs() - start;
  ::close(counts[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a worker failed");
  }
  return static_cast<double>(total) / (static_cast<double>(elapsed) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      die(std::string("unknown argument ") + argv[i] + " (usage: lock_bench [--quick] [--dir DIR])");
    }
  }
  const bool ownDir = dir.empty();
  if (ownDir) {
    auto made = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-lock-bench-*", 0755);
    if (!made) die(made.error().message());
    dir = *made;
  }
  const int repetitions = quick ? 3 : 5;
  const int64_t durationNs = (quick ? 500 : 2000) * int64_t{1000000};
  const int singleRuns = quick ? 60 : 400;

  vantrel::bench::printHeader();

  double oneProcess = 0;
  for (int workers : {1, 4, 16}) {
    std::vector<double> rates;
    for (int r = 0; r < repetitions; ++r) rates.push_back(contendedRate(dir, workers, durationNs));
    const Sample rate = vantrel::bench::summarize(rates);
    if (workers == 1) oneProcess = rate.median;
    vantrel::bench::printRow(
        "lock cycles, " + std::to_string(workers) + " contending process" + (workers == 1 ? "" : "es"), rate, "/s",
        "lock cycles, 1 contending process", oneProcess);
  }

  const Sample uncontended = vantrel::bench::timeRuns(
      singleRuns, 10,
      [&] {
        if (!cycle(dir)) die("an uncontended cycle failed");
      },
      vantrel::platformMonotonicNs);

  // The references: two syncs of a small file the way the lock writes its
  // record (truncate, write, fsync: the journal commits the size change),
  // and two plain overwrites in place, which the disk alone serves.
  const std::string probe = dir + "/fsync-probe";
  auto file = vantrel::platformOpen(probe, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!file) die(file.error().message());
  const std::string record(90, 'x');  // about the size of an owner record
  auto twoSyncs = [&](bool truncateFirst) {
    return vantrel::bench::timeRuns(
        singleRuns, 10,
        [&] {
          for (int i = 0; i < 2; ++i) {
            if ((truncateFirst && !file->truncate(0)) ||
                ::pwrite(file->fd(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()) ||
                !file->sync()) {
              die("the fsync probe failed");
            }
          }
        },
        vantrel::platformMonotonicNs);
  };
  const Sample rewrites = twoSyncs(true);
  const Sample overwrites = twoSyncs(false);
  // The probe has been measured; what its clean-up reports changes no figure.
  vantrel::ignoreError(file->close());
  vantrel::ignoreError(vantrel::platformUnlink(probe));

  const std::string reference = "two truncating writes + fsync";
  vantrel::bench::printRow("uncontended lock cycle", uncontended, "ms", reference, rewrites.median);
  vantrel::bench::printRow(reference, rewrites, "ms", "-", 0);
  vantrel::bench::printRow("two in-place writes + fsync", overwrites, "ms", reference, rewrites.median);

  if (ownDir) vantrel::ignoreError(vantrel::platformRemoveAll(dir));
  return 0;
}
