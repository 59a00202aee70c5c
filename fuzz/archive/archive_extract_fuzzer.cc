// Runs both extraction passes on arbitrary archives: the first input byte
// chooses whether the rest is taken as a tar stream (and gzipped here, so
// that the fuzzer works on tar structure) or as the compressed file itself.
//
// Besides "no crash, no hang", it holds the passes to their contract: an
// archive refused by the first pass or the name test fails with that same
// message and creates nothing; one accepted by both is extracted, and then
// exactly the extract name exists, created with mode 0600.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "common/fuzz_support.h"
#include "core/platform_unix.h"
#include "support/archive/tar_builder.h"

using vantrel::fuzzing::require;

namespace {

const std::string& workDirectory() {
  static const std::string dir = [] {
    auto made = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-fuzz-*", 0700);
    if (!made) std::abort();
    return *made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string archive = workDirectory() + "/archive.tar.gz";
  const std::string dest = workDirectory() + "/out";
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string compressed = (data[0] & 1) != 0 ? payload : vantrel::testing::gzipCompress(payload, 1);
  {
    auto file = vantrel::platformOpen(archive, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(file.has_value() && file->writeAll(compressed.data(), compressed.size()).has_value());
  }
  require(vantrel::platformRemoveAll(dest).has_value() && vantrel::platformMkdir(dest, 0700).has_value());

  // Small limits, so that the fuzzer reaches every one of them.
  const vantrel::archiveResourceLimits limits = {1 << 20, 6, 1 << 16, 1 << 17};
  const std::vector<std::string> archiveNames = {"vantrel", "LICENSE", "install.sh", "THIRD_PARTY_NOTICES.md"};
  const std::vector<std::string> extractNames = {"vantrel"};

  auto names = vantrel::tarGzMemberNamesWithLimits(archive, limits);
  std::string refusal;
  if (!names) {
    refusal = names.error().message();
  } else if (auto layout = vantrel::validateArchiveMemberNames(*names, archiveNames, false); !layout) {
    refusal = layout.error().message();
  }
  auto extracted = vantrel::extractTarGzWithLimits(archive, dest, archiveNames, extractNames, limits);
  auto created = vantrel::platformReadDirNames(dest);
  require(created.has_value());
  if (!refusal.empty()) {
    require(!extracted.has_value() && extracted.error().message() == refusal && created->empty());
    return 0;
  }
  // Both passes read the same bytes: what the first admits, the second
  // extracts.
  require(extracted.has_value() && *extracted == extractNames);
  require(created->size() == 1 && created->front() == "vantrel");
  auto status = vantrel::platformLstat(dest + "/vantrel");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  require(status.has_value() && status->isRegular() && status->permissionBits() == (0600 & ~mask));
  require(status->size() <= limits.memberBytes);
  return 0;
}
