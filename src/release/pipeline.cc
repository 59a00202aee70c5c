#include "release/pipeline.h"

#include <unistd.h>

#include <functional>

#include "archive/extract.h"
#include "cache/publication.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "release/candidate.h"
#include "release/http_get.h"
#include "release/identity.h"
#include "release/manifest.h"
#include "release/retry.h"
#include "release/scratch.h"
#include "vantrel/build_config.h"

namespace vantrel {
namespace {

// One whole line in one write call, so that lines of concurrent launchers
// never interleave.
void writeStandardErrorLine(const std::string& line) { platformWriteText(STDERR_FILENO, line); }

void writeProgressLine() {
  writeStandardErrorLine(std::string("vantrel: downloading v") + pinnedReleaseVersion + " for " + operatingSystemWord +
                         "/" + processorWord + "...\n");
}

std::string releaseFileLocation(const ReleaseSource& source, const std::string& name) {
  if (source.mirror.kind != ReleaseMirror::Kind::none) return releaseMirrorLocation(source.mirror, name);
  return releaseURL(source.host, name);
}

// One of the release's two files: `fetch` is given where the file is and
// the report for the retry decision, and its errors are wrapped in
// `phrase`. A file in a mirror directory is read once: a failure to read
// it would come back on every attempt.
Status fetchReleaseFile(const ReleaseSource& source, const std::string& name, const std::string& phrase,
                        const std::function<Status(const std::string& location, FetchReport* report)>& fetch) {
  const std::string location = releaseFileLocation(source, name);
  const auto once = [&](FetchReport* report) -> Status {
    if (auto fetched = fetch(location, report); !fetched) return fail(std::move(fetched.error()).wrap(phrase));
    return {};
  };
  if (source.mirror.kind == ReleaseMirror::Kind::directory) return once(nullptr);
  return withRetries([&](FetchReport& report) { return once(&report); }, writeStandardErrorLine);
}

// The archive, into `archivePath`.
Status transferArchive(const ReleaseSource& source, const std::string& archivePath) {
  const bool fromDisk = source.mirror.kind == ReleaseMirror::Kind::directory;
  return fetchReleaseFile(source, releaseAssetName(), "download failed",
                          [&](const std::string& location, FetchReport* report) {
                            return fromDisk ? copyWithLimit(location, archivePath, maxReleaseArchiveSize)
                                            : httpGet(location, archivePath, report);
                          });
}

// The archive's digest as the release's manifest lists it, held to the
// digest pinned at build time when there is one.
Result<std::string> expectedArchiveDigest(const ReleaseSource& source) {
  const bool fromDisk = source.mirror.kind == ReleaseMirror::Kind::directory;
  const std::string archive = releaseAssetName();
  ChecksumManifest manifest;
  auto listed = fetchReleaseFile(source, "checksums.txt", "checksum manifest unavailable",
                                 [&](const std::string& location, FetchReport* report) -> Status {
                                   auto table = fromDisk ? readChecksums(location) : fetchChecksums(location, report);
                                   if (!table) return fail(std::move(table.error()));
                                   manifest = std::move(*table);
                                   return {};
                                 });
  if (!listed) return fail(std::move(listed.error()));
  const auto entry = manifest.find(archive);
  if (entry == manifest.end()) return fail("checksum manifest has no entry for " + archive);
  // A manifest from the same host as the archive proves integrity only: a
  // compromised host serves a matching pair. The digest pinned at build time
  // does not come from the host.
  if (source.pinnedArchiveSHA256.empty()) return entry->second;
  std::string pinned = asciiLower(source.pinnedArchiveSHA256);
  if (entry->second != pinned) {
    return fail("checksum manifest entry for " + archive + " does not match the pinned digest");
  }
  return pinned;
}

// The runtime set out of the archive into `directory`, with the modes it is
// published with.
Status extractCandidate(const std::string& archivePath, const std::string& directory) {
  const std::vector<std::string> archiveNames = archiveNamesForOS(operatingSystemWord, binaryName);
  const std::vector<std::string> extractNames = {binaryName};
  auto extracted = extractTarGz(archivePath, directory, archiveNames, extractNames);
  if (!extracted) return fail(std::move(extracted.error()).wrap("extraction failed"));
  // Extraction creates its files owner-only.
  for (const std::string& name : *extracted) {
    const mode_t mode = name == binaryName ? 0755 : 0644;
    if (auto changed = platformChmod(joinPath({directory, name}), mode); !changed) {
      return fail(std::move(changed.error()).wrap("could not set candidate permissions for " + name));
    }
  }
  return {};
}

// The checked runtime set in `directory` into the version directory of `dest`.
Status publishCandidate(const std::string& directory, const std::string& dest) {
  const std::string versionDirectory = dirName(dest);
  if (auto made = platformMkdirAll(versionDirectory, 0755); !made) {
    return fail(std::move(made.error()).wrap("could not create cache dir"));
  }
  auto published = publishRuntimeSetWithRecovery(directory, versionDirectory, binaryName, verifyCandidate);
  if (!published) return fail(std::move(published.error()).wrap("could not install runtime set"));
  return {};
}

// The scratch directory belongs to one download: removed on every way out,
// success included, whatever the removal reports.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string path) : path_(std::move(path)) {}
  // A scratch directory that cannot be removed keeps nothing a later run
  // reads; the download's own outcome is what the caller needs.
  ~ScratchDirectory() { ignoreError(platformRemoveAll(path_)); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

ReleaseSource builtInReleaseSource() { return {build::kReleaseHost, build::kPinnedArchiveSHA256, {}}; }

Result<ReleaseSource> configuredReleaseSource() {
  auto mirror = releaseMirrorFromEnvironment();
  if (!mirror) return fail(std::move(mirror.error()));
  ReleaseSource source = builtInReleaseSource();
  source.mirror = std::move(*mirror);
  return source;
}

std::string releaseURL(const std::string& host, const std::string& name) {
  return "https://" + host + releaseDownloadPath() + name;
}

Status downloadFrom(const std::string& dest, const ReleaseSource& source) {
  writeProgressLine();
  removeStaleScratchDirectories(platformTemporaryDirectory(), platformWallClockMs());
  auto created = platformMkdirTemp(platformTemporaryDirectory(), scratchDirectoryPattern, 0700);
  if (!created) return fail(created.error());
  const ScratchDirectory tmp(*created);
  const std::string archivePath = joinPath({tmp.path(), std::string("zelk.") + archiveExtension});

  // The archive is always transferred before the manifest is asked for.
  if (auto transferred = transferArchive(source, archivePath); !transferred) return transferred;
  auto expected = expectedArchiveDigest(source);
  if (!expected) return fail(std::move(expected.error()));
  if (auto verified = verifyChecksum(archivePath, *expected); !verified) return verified;
  if (auto extracted = extractCandidate(archivePath, tmp.path()); !extracted) return extracted;
  if (auto checked = verifyCandidate(joinPath({tmp.path(), binaryName})); !checked) return checked;
  return publishCandidate(tmp.path(), dest);
}

}  // namespace vantrel
