// The package cache's share of a launch.
//   cache_bench [--quick]    (measures the file system of TMPDIR)
// Rows: the locked readiness check of a warm start (with presence alone and
// with the real candidate check of the stand-in), next to the bare lock
// cycle it is built on; a publication over an old binary and the roll-back
// of a retired transaction, next to the one staged copy and the SHA-256
// digests of the same size that each of them cannot avoid.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cache/backup.h"
#include "cache/inventory.h"
#include "cache/publication.h"
#include "cache/readiness.h"
#include "cache/reconcile.h"
#include "cache/staged_copy.h"
#include "common/bench.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/sha256.h"
#include "lock/runtime_lock.h"
#include "release/candidate.h"

namespace {

using vantrel::bench::Sample;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "cache_bench: %s\n", message.c_str());
  std::exit(1);
}

void check(const vantrel::Status& status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error().message());
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  auto file = vantrel::platformOpen(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) die(file.error().message());
  check(file->writeAll(content.data(), content.size()), "write");
  check(file->chmod(mode), "chmod");
  // Files that a run finds were written long before it: their data is on
  // disk, and no run pays for flushing them.
  check(file->sync(), "sync");
  check(file->close(), "close");
}

std::string readFile(const std::string& path) {
  auto file = vantrel::platformOpen(path, O_RDONLY);
  if (!file) die(file.error().message());
  auto content = file->readAll();
  if (!content) die(content.error().message());
  return *content;
}

std::string binaryOf(size_t size, char fill) { return std::string(size, fill); }

Sample time(int runs, const std::function<void()>& run) {
  return vantrel::bench::timeRuns(runs, 3, run, vantrel::platformMonotonicNs);
}

// Like time(), with an untimed `setup` before every run.
Sample timeWithSetup(int runs, const std::function<void()>& setup, const std::function<void()>& run) {
  std::vector<double> values;
  for (int i = 0; i < runs; ++i) {
    setup();
    const int64_t start = vantrel::platformMonotonicNs();
    run();
    values.push_back(static_cast<double>(vantrel::platformMonotonicNs() - start) / 1e6);
  }
  return vantrel::bench::summarize(std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && !quick) die("usage: cache_bench [--quick]");
  // The temporary directory decides the file system measured (TMPDIR).
  auto made = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-cache-bench-*", 0755);
  if (!made) die(made.error().message());
  const std::string dir = *made;
  const int runs = quick ? 30 : 200;
  const int heavyRuns = quick ? 5 : 20;
  const std::string binary = "vantrel";
  const std::string version = vantrel::joinPath({dir, "0.8.1"});
  const std::string source = vantrel::joinPath({dir, "source"});
  check(vantrel::platformMkdirAll(version, 0755), "mkdir");
  check(vantrel::platformMkdirAll(source, 0755), "mkdir");

  vantrel::bench::printHeader();

  // Warm start: a ready set and nothing to reconcile.
  writeFile(vantrel::joinPath({version, binary}), readFile(BENCH_STANDIN), 0755);
  const Sample lockCycle = time(runs, [&] {
    auto lock = vantrel::acquireRuntimeSetLock(version);
    if (!lock) die(lock.error().message());
    check(vantrel::refreshRuntimeSetLock(&*lock), "refresh");
    check(vantrel::releaseRuntimeSetLock(&*lock), "release");
  });
  const auto readyCheck = [&](const vantrel::Verifier& verifier) {
    return time(runs, [&] {
      vantrel::ReadyResult answer = vantrel::runtimeSetReadyLocked(version, binary, verifier);
      check(answer.result, "readiness");
      if (!answer.ready) die("the set is not ready");
    });
  };
  const Sample presence = readyCheck({});
  const Sample candidate = readyCheck(vantrel::verifyCandidate);
  const std::string lockReference = "lock acquire+refresh+release";
  vantrel::bench::printRow("locked readiness check, presence only", presence, "ms", lockReference, lockCycle.median);
  vantrel::bench::printRow("locked readiness check, candidate check", candidate, "ms", lockReference, lockCycle.median);
  vantrel::bench::printRow(lockReference, lockCycle, "ms", "-", 0);

  const vantrel::Verifier acceptAll;
  for (size_t mib : {size_t{1}, size_t{32}}) {
    const size_t size = mib * 1048576;
    const std::string label = std::to_string(mib) + " MiB";
    writeFile(vantrel::joinPath({source, binary}), binaryOf(size, 'n'), 0755);

    const Sample staged = time(heavyRuns, [&] {
      auto stage = vantrel::copyRuntimeStage(vantrel::joinPath({source, binary}), version, true, {});
      if (!stage) die(stage.error().message());
      check(vantrel::platformUnlink(*stage), "unlink");
    });
    // Each publication replaces a binary that presence alone would accept,
    // so a verifier that rejects the old content forces the full sequence.
    const std::string oldContent = binaryOf(size, 'o');
    const vantrel::Verifier onlyNew = [&](const std::string& path) -> vantrel::Status {
      char first = 0;
      auto file = vantrel::platformOpen(path, O_RDONLY);
      if (!file) return vantrel::fail(file.error());
      if (::read(file->fd(), &first, 1) != 1 || first != 'n') return vantrel::fail("old binary");
      return {};
    };
    const Sample publish = timeWithSetup(
        heavyRuns,
        [&] {
          writeFile(vantrel::joinPath({version, binary}), oldContent, 0755);
        },
        [&] { check(vantrel::publishRuntimeSetWithRecovery(source, version, binary, onlyNew), "publish"); });
    // Roll back: a retired transaction holding the previous binary and no
    // binary in place, as a launcher killed after the retirement leaves it.
    const Sample rollBack = timeWithSetup(
        heavyRuns,
        [&] {
          check(vantrel::platformUnlink(vantrel::joinPath({version, binary})), "unlink");
          auto backup = vantrel::createRuntimeBackupDirectory(version);
          if (!backup) die(backup.error().message());
          writeFile(vantrel::joinPath({*backup, binary}), oldContent, 0755);
          check(vantrel::createRuntimeBackupMarker(*backup, vantrel::runtimeBackupRetiredMarker), "marker");
        },
        [&] {
          auto lock = vantrel::acquireRuntimeSetLock(version);
          if (!lock) die(lock.error().message());
          check(vantrel::reconcileRuntimeBackups(version, binary, acceptAll, &*lock), "reconcile");
          check(vantrel::releaseRuntimeSetLock(&*lock), "release");
        });
    const Sample digest = time(heavyRuns, [&] {
      if (!vantrel::fileSHA256(vantrel::joinPath({source, binary}))) die("digest failed");
    });
    // What each must pay at least: its one staged copy and the digests that
    // pin the backup member (publication: inspected, then checked again
    // before deletion; roll-back: also the staged copy and the restored file).
    const std::string copyReference = "staged copy of " + label;
    const std::string digestReference = "SHA-256 of " + label;
    vantrel::bench::printRow("publication over an old binary, " + label, publish, "ms", "copy + 2 digests of " + label,
                             staged.median + 2 * digest.median);
    vantrel::bench::printRow("roll-back of a retired transaction, " + label, rollBack, "ms",
                             "copy + 4 digests of " + label, staged.median + 4 * digest.median);
    vantrel::bench::printRow(copyReference, staged, "ms", "-", 0);
    vantrel::bench::printRow(digestReference, digest, "ms", "-", 0);
  }

  // The figures are out; a directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(dir));
  return 0;
}
