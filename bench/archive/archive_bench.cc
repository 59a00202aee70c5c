// Extraction of a large release archive: both passes (extractTarGz) and the
// first pass alone, next to GNU tar extracting and listing the same file.
//   archive_bench [--quick] [--runs N] [--archive PATH]
// Without --archive it builds one in the temporary directory: a "vantrel"
// member of about 200 MiB (20 MiB with --quick) of semi-compressible bytes
// and the three small release files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "common/bench.h"
#include "core/platform_unix.h"
#include "core/process_unix.h"
#include "support/archive/tar_builder.h"

namespace {

using vantrel::bench::Sample;
using vantrel::testing::TarHeaderSpec;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "archive_bench: %s\n", message.c_str());
  std::exit(1);
}

// Bytes drawn from 32 symbols: gzip brings them to roughly two thirds, about
// what a stripped binary compresses to.
void fillSemiCompressible(std::string& chunk, uint64_t& state) {
  static constexpr char kSymbols[] = "abcdefghijklmnopqrstuvwxyz012345";
  for (size_t i = 0; i < chunk.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t j = 0; j < 8 && i + j < chunk.size(); ++j) chunk[i + j] = kSymbols[(state >> (5 * j)) & 31];
  }
}

void buildArchive(const std::string& path, int64_t binarySize) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  vantrel::testing::writeLargeReleaseTarGz(path, binarySize,
                                           [&](std::string& chunk, int64_t) { fillSemiCompressible(chunk, state); });
}

std::string freshDirectory(const std::string& parent) {
  auto made = vantrel::platformMkdirTemp(parent, "out-*", 0700);
  if (!made) die(made.error().message());
  return *made;
}

void runTar(const std::vector<std::string>& argv) {
  vantrel::ChildCommand command;
  command.program = "/bin/tar";
  command.argv = argv;
  command.output = vantrel::ChildStream::nullDevice;
  auto exit = vantrel::platformRunChild(command);
  if (!exit) die(exit.error().message());
  if (!vantrel::childSucceeded(*exit)) die("tar: " + vantrel::describeChildExit(*exit));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 0;
  std::string archive;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--archive") == 0 && i + 1 < argc) {
      archive = argv[++i];
    } else {
      die("usage: archive_bench [--quick] [--runs N] [--archive PATH]");
    }
  }
  if (runs <= 0) runs = quick ? 3 : 7;

  auto work = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-archive-bench-*", 0700);
  if (!work) die(work.error().message());
  if (archive.empty()) {
    archive = *work + "/release.tar.gz";
    const int64_t binarySize = (quick ? 20 : 200) * (int64_t{1} << 20);
    std::fprintf(stderr, "archive_bench: building a %lld MiB archive in %s\n", static_cast<long long>(binarySize >> 20),
                 work->c_str());
    buildArchive(archive, binarySize);
  }
  auto size = vantrel::platformStat(archive);
  if (!size) die(size.error().message());

  const std::vector<std::string> names = {"vantrel", "LICENSE", "install.sh", "THIRD_PARTY_NOTICES.md"};
  auto extract = [&] {
    const std::string dest = freshDirectory(*work);
    auto extracted = vantrel::extractTarGz(archive, dest, names, {"vantrel"});
    if (!extracted) die(extracted.error().message());
    // Every run extracts into a fresh directory, so what a failed removal
    // leaves changes no later run.
    vantrel::ignoreError(vantrel::platformRemoveAll(dest));
  };
  auto firstPass = [&] {
    auto listed = vantrel::tarGzMemberNamesWithLimits(archive, vantrel::defaultArchiveResourceLimits);
    if (!listed) die(listed.error().message());
  };
  auto tarExtract = [&] {
    const std::string dest = freshDirectory(*work);
    runTar({"tar", "xzf", archive, "-C", dest});
    vantrel::ignoreError(vantrel::platformRemoveAll(dest));
  };
  auto tarList = [&] { runTar({"tar", "tzf", archive}); };

  // The clean-up of each destination falls inside the timing, for both sides alike.
  const Sample ours = vantrel::bench::timeRuns(runs, 1, extract, vantrel::platformMonotonicNs);
  const Sample tar = vantrel::bench::timeRuns(runs, 1, tarExtract, vantrel::platformMonotonicNs);
  const Sample oursList = vantrel::bench::timeRuns(runs, 1, firstPass, vantrel::platformMonotonicNs);
  const Sample tarListing = vantrel::bench::timeRuns(runs, 1, tarList, vantrel::platformMonotonicNs);

  std::printf("archive: %s, %.1f MiB compressed, %d runs\n", archive.c_str(),
              static_cast<double>(size->size()) / (1 << 20), runs);
  vantrel::bench::printHeader();
  vantrel::bench::printRow("archive: both passes (extractTarGz)", ours, "ms", "tar xzf", tar.median);
  vantrel::bench::printRow("archive: first pass (tarGzMemberNamesWithLimits)", oursList, "ms", "tar tzf",
                           tarListing.median);
  vantrel::bench::printRow("reference: tar xzf", tar, "ms", "", 0);
  vantrel::bench::printRow("reference: tar tzf", tarListing, "ms", "", 0);
  // The figures are out; a work directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*work));
  return 0;
}
