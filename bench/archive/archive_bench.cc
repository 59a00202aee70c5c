// Extraction of a large release archive: both passes (extractTarGz) and the
// first pass alone, next to GNU tar extracting and listing the same file; and
// the gzip reader inflating it with each inflater, next to igzip -dc (ISA-L's
// own tool: what one decompression costs).
//   archive_bench [--quick] [--runs N] [--archive PATH]
// Without --archive it builds one in the temporary directory: a "vantrel"
// member of about 200 MiB (20 MiB with --quick) that compresses as a real
// program does (this machine's own ELF files, packed with gzip -9) and the
// three small release files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/gzip_stream.h"
#include "common/bench.h"
#include "common/machine_code.h"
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

void buildArchive(const std::string& path, int64_t binarySize) {
  vantrel::bench::MachineCode code;
  vantrel::testing::writeLargeReleaseTarGz(
      path, binarySize, [&](std::string& chunk, int64_t) { code.fill(chunk.data(), chunk.size()); }, 9);
}

std::string freshDirectory(const std::string& parent) {
  auto made = vantrel::platformMkdirTemp(parent, "out-*", 0700);
  if (!made) die(made.error().message());
  return *made;
}

void runQuietly(const std::string& program, const std::vector<std::string>& argv) {
  vantrel::ChildCommand command;
  command.program = program;
  command.argv = argv;
  command.output = vantrel::ChildStream::nullDevice;
  auto exit = vantrel::platformRunChild(command);
  if (!exit) die(exit.error().message());
  if (!vantrel::childSucceeded(*exit)) die(argv[0] + ": " + vantrel::describeChildExit(*exit));
}

void inflateAll(const std::string& archive, vantrel::GzipInflater inflater) {
  auto file = vantrel::platformOpen(archive, O_RDONLY);
  if (!file) die(file.error().message());
  auto reader = vantrel::GzipReader::open(*file, inflater);
  if (!reader) die(reader.error().message());
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    auto got = (*reader)->read(buffer.data(), buffer.size());
    if (!got) die(got.error().message());
    if (*got == 0) return;
  }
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
    runQuietly("/bin/tar", {"tar", "xzf", archive, "-C", dest});
    vantrel::ignoreError(vantrel::platformRemoveAll(dest));
  };
  auto tarList = [&] { runQuietly("/bin/tar", {"tar", "tzf", archive}); };

  // The clean-up of each destination falls inside the timing, for both sides alike.
  const Sample ours = vantrel::bench::timeRuns(runs, 1, extract, vantrel::platformMonotonicNs);
  const Sample tar = vantrel::bench::timeRuns(runs, 1, tarExtract, vantrel::platformMonotonicNs);
  const Sample oursList = vantrel::bench::timeRuns(runs, 1, firstPass, vantrel::platformMonotonicNs);
  const Sample tarListing = vantrel::bench::timeRuns(runs, 1, tarList, vantrel::platformMonotonicNs);

  // Each inflater on its own, and ISA-L's own tool as the reference.
  const bool haveIsal = vantrel::isalInflateAvailable();
  const bool haveIgzip = ::access("/usr/bin/igzip", X_OK) == 0;
  if (!haveIsal) std::fprintf(stderr, "archive_bench: ISA-L cannot be loaded; its row is left out\n");
  if (!haveIgzip) std::fprintf(stderr, "archive_bench: no /usr/bin/igzip (Debian's isal); its row is left out\n");
  const auto timeInflate = [&](vantrel::GzipInflater inflater) {
    return vantrel::bench::timeRuns(
        runs, 1, [&] { inflateAll(archive, inflater); }, vantrel::platformMonotonicNs);
  };
  const Sample isalInflate = haveIsal ? timeInflate(vantrel::GzipInflater::isal) : Sample{};
  const Sample zlibInflate = timeInflate(vantrel::GzipInflater::zlib);
  const Sample igzip = haveIgzip ? vantrel::bench::timeRuns(
                                       runs, 1,
                                       [&] {
                                         runQuietly("/usr/bin/igzip", {"igzip", "-dc", archive});
                                       },
                                       vantrel::platformMonotonicNs)
                                 : Sample{};

  std::printf("archive: %s, %.1f MiB compressed, %d runs\n", archive.c_str(),
              static_cast<double>(size->size()) / (1 << 20), runs);
  vantrel::bench::printHeader();
  vantrel::bench::printRow("archive: both passes (extractTarGz)", ours, "ms", "tar xzf", tar.median);
  vantrel::bench::printRow("archive: first pass (tarGzMemberNamesWithLimits)", oursList, "ms", "tar tzf",
                           tarListing.median);
  vantrel::bench::printRow("reference: tar xzf", tar, "ms", "", 0);
  vantrel::bench::printRow("reference: tar tzf", tarListing, "ms", "", 0);
  const std::string igzipName = haveIgzip ? "igzip -dc" : "";
  if (haveIsal) {
    vantrel::bench::printRow("archive: ISA-L inflate (GzipReader)", isalInflate, "ms", igzipName, igzip.median);
  }
  vantrel::bench::printRow("archive: zlib inflate (GzipReader)", zlibInflate, "ms", igzipName, igzip.median);
  if (haveIgzip) vantrel::bench::printRow("reference: igzip -dc", igzip, "ms", "", 0);
  // The figures are out; a work directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*work));
  return 0;
}
