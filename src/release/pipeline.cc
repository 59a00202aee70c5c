#include "release/pipeline.h"

#include <unistd.h>

#include <functional>
#include <optional>

#include "archive/extract.h"
#include "cache/publication.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "release/candidate.h"
#include "release/early_pass.h"
#include "release/http_get.h"
#include "release/https_client.h"
#include "release/identity.h"
#include "release/manifest.h"
#include "release/netrc.h"
#include "release/offline.h"
#include "release/retry.h"
#include "release/scratch.h"
#include "release/shared_download.h"
#include "vantrel/build_config.h"

namespace vantrel {
namespace {

// One whole line in one write call, so that lines of concurrent launchers
// never interleave.
void writeStandardErrorLine(const std::string& line) { platformWriteText(STDERR_FILENO, boundedLine(line)); }

void writeProgressLine() {
  writeStandardErrorLine(std::string("vantrel: downloading v") + pinnedReleaseVersion + " for " + operatingSystemWord +
                         "/" + processorWord + "...\n");
}

std::string releaseFileLocation(const ReleaseSource& source, const std::string& name) {
  if (source.mirror.kind != ReleaseMirror::Kind::none) return releaseMirrorLocation(source.mirror, name);
  return releaseURL(source.host, name);
}

// What an https mirror is sent besides the plain requests: the credentials
// the netrc file holds for its host, if any, and what was found there, for
// the message of a refusal.
class MirrorAccess {
 public:
  /// Nothing to consult for a mirror directory or the built-in host: the
  /// latter never gets credentials, even when the mirror setting names it.
  static Result<MirrorAccess> of(const ReleaseSource& source) {
    MirrorAccess access;
    if (source.mirror.kind != ReleaseMirror::Kind::https) return access;
    access.host_ = urlHostName(source.mirror.base);
    if (asciiLower(access.host_) == asciiLower(urlHostName("https://" + source.host))) {
      VANTREL_TRACE("the mirror's host " + access.host_ + " is the built-in release host, which gets no credentials");
      access.builtInHost_ = true;
      return access;
    }
    access.consulted_ = true;
    auto lookup = lookUpNetrc(netrcPath(), access.host_);
    if (!lookup) return fail(std::move(lookup.error()));
    access.lookup_ = std::move(*lookup);
    const NetrcLookup& found = access.lookup_;
    VANTREL_TRACE(found.file.empty() ? "no netrc file: neither NETRC nor HOME is set"
                  : !found.found     ? "no netrc file " + found.file
                  : found.entry      ? "netrc " + found.file + " has credentials for " + access.host_ +
                                      ", sent to the mirror's host and port only"
                  : found.unsafe.empty() ? "netrc " + found.file + " has no entry for " + access.host_
                                         : "netrc " + found.file + " has no entry for " + access.host_ +
                                               ", so it is not refused although it is unsafe (" + found.unsafe + ")");
    if (access.lookup_.entry) {
      access.credentials_ =
          OriginCredentials{source.mirror.base, access.lookup_.entry->login, access.lookup_.entry->password};
    }
    return access;
  }

  RequestOptions options() const { return {credentials_ ? &*credentials_ : nullptr, {}}; }

  /// A 401 or 403 from the mirror says whether credentials went with the
  /// request and where they came from, never what they are.
  Error explainRefusal(Error error, const FetchReport& report) const {
    if ((!consulted_ && !builtInHost_) || (report.status != 401 && report.status != 403)) return error;
    const std::string file = escapeNonPrintable(lookup_.file);
    const std::string host = escapeNonPrintable(host_);
    std::string note;
    if (builtInHost_) {
      note = "no credentials were sent: " + host + " is the built-in release host, which never gets any";
    } else if (report.credentialsSent) {
      note = "the credentials for " + host + " from " + file + " were sent";
    } else if (lookup_.file.empty()) {
      note = "no credentials were sent: neither NETRC nor HOME names a netrc file";
    } else if (!lookup_.found) {
      note = "no credentials were sent: there is no netrc file " + file;
    } else if (!lookup_.entry) {
      note = "no credentials were sent: " + file + " has no entry for " + host;
    } else {
      note = "no credentials were sent: a redirect led away from " + host + ", whose credentials stay there";
    }
    std::string text = error.message() + " (" + note + ")";
    return Error::withCause(std::move(text), std::move(error));
  }

 private:
  bool consulted_ = false;
  bool builtInHost_ = false;
  std::string host_;
  NetrcLookup lookup_;
  std::optional<OriginCredentials> credentials_;
};

// One of the release's two files: `fetch` is given where the file is and
// the report for the retry decision, and its errors are wrapped in
// `phrase`. A file in a mirror directory is read once: a failure to read
// it would come back on every attempt.
Status fetchReleaseFile(const ReleaseSource& source, const MirrorAccess& access, const std::string& name,
                        const std::string& phrase,
                        const std::function<Status(const std::string& location, FetchReport* report)>& fetch) {
  const std::string location = releaseFileLocation(source, name);
  const auto once = [&](FetchReport* report) -> Status {
    if (auto fetched = fetch(location, report); !fetched) {
      Error error = std::move(fetched.error());
      if (report != nullptr) error = access.explainRefusal(std::move(error), *report);
      return fail(std::move(error).wrap(phrase));
    }
    return {};
  };
  if (source.mirror.kind == ReleaseMirror::Kind::directory) return once(nullptr);
  return withRetries([&](FetchReport& report) { return once(&report); }, writeStandardErrorLine);
}

// The archive, into `archivePath`; over HTTPS its attempts go on where a
// broken one left off, and `early` follows the file as it is written.
// `arrived` gets the archive's digest when it could be taken as the bytes
// were written.
Status transferArchive(const ReleaseSource& source, const MirrorAccess& access, const std::string& archivePath,
                       EarlyFirstPass& early, std::optional<Digest>& arrived) {
  const bool fromDisk = source.mirror.kind == ReleaseMirror::Kind::directory;
  std::optional<ResumableDownload> download;
  return fetchReleaseFile(source, access, releaseAssetName(), "download failed",
                          [&](const std::string& location, FetchReport* report) -> Status {
                            if (fromDisk) return copyWithLimit(location, archivePath, maxReleaseArchiveSize, &arrived);
                            if (!download) {
                              download.emplace(location, archivePath, maxReleaseArchiveSize, access.options());
                              download->observe(&early);
                            }
                            Status attempted = download->attempt(*report);
                            if (attempted) arrived = download->arrivedDigest();
                            return attempted;
                          });
}

// The archive against its expected digest. The digest taken while the
// archive was written stands for a read of the file, which is made only
// when that digest could not be taken.
Status verifyArchive(const std::string& archivePath, const std::optional<Digest>& arrived,
                     const std::string& expected) {
  if (arrived) return verifyDigest(*arrived, expected);
  return verifyChecksum(archivePath, expected);
}

// The archive's digest as the release's manifest lists it, held to the
// digest pinned at build time when there is one.
Result<std::string> expectedArchiveDigest(const ReleaseSource& source, const MirrorAccess& access) {
  const bool fromDisk = source.mirror.kind == ReleaseMirror::Kind::directory;
  const std::string archive = releaseAssetName();
  ChecksumManifest manifest;
  auto listed = fetchReleaseFile(source, access, "checksums.txt", "checksum manifest unavailable",
                                 [&](const std::string& location, FetchReport* report) -> Status {
                                   auto table = fromDisk ? readChecksums(location)
                                                         : fetchChecksums(location, report, access.options());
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
  if (source.pinnedArchiveSHA256.empty()) {
    VANTREL_TRACE("expected digest: the manifest's entry for " + archive + " (no digest pinned at build time)");
    return entry->second;
  }
  VANTREL_TRACE("expected digest: the digest pinned at build time, held against the manifest's entry");
  std::string pinned = asciiLower(source.pinnedArchiveSHA256);
  if (entry->second != pinned) {
    return fail("checksum manifest entry for " + archive + " does not match the pinned digest");
  }
  return pinned;
}

// The runtime set out of the archive into `directory`, with the modes it is
// published with. The first pass read as the archive arrived stands for
// the reading of its headers when nothing set it aside.
Status extractCandidate(const std::string& archivePath, const std::string& directory, EarlyFirstPass& early) {
  const std::vector<std::string> archiveNames = archiveNamesForOS(operatingSystemWord, binaryName);
  const std::vector<std::string> extractNames = {binaryName};
  std::string setAside;
  const auto scanned = early.verdict(setAside);
  if (scanned) {
    VANTREL_TRACE("first pass: the archive's headers were read as it arrived");
  } else {
    VANTREL_TRACE("first pass: the reading made as the archive arrived is set aside (" + setAside +
                  "); reading the archive");
  }
  auto extracted = scanned ? extractTarGzWithScannedNames(archivePath, directory, archiveNames, extractNames,
                                                          defaultArchiveResourceLimits, *scanned)
                           : extractTarGz(archivePath, directory, archiveNames, extractNames);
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
  // The candidate is the download's own, in its private scratch directory:
  // where that lies on the cache's file system, it is moved, not copied.
  auto published =
      publishRuntimeSetWithRecovery(directory, versionDirectory, binaryName, verifyCandidate, StageSource::move);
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

// The phases of one download, from the scratch directory to the published
// set.
Status fetchCheckAndPublish(const ReleaseSource& source, const MirrorAccess& access, const std::string& dest) {
  removeStaleScratchDirectories(platformTemporaryDirectory(), platformWallClockMs());
  auto created = platformMkdirTemp(platformTemporaryDirectory(), scratchDirectoryPattern, 0700);
  if (!created) return fail(created.error());
  const ScratchDirectory tmp(*created);
  const std::string archivePath = joinPath({tmp.path(), std::string("zelk.") + archiveExtension});

  // The archive is always transferred before the manifest is asked for.
  // The first pass reads it as it arrives; nothing is done with what it
  // finds before the digest has matched.
  EarlyFirstPass early(archivePath, defaultArchiveResourceLimits);
  std::optional<Digest> arrived;
  if (auto transferred = transferArchive(source, access, archivePath, early, arrived); !transferred) {
    return transferred;
  }
  VANTREL_TRACE_PHASE("manifest");
  auto expected = expectedArchiveDigest(source, access);
  if (!expected) return fail(std::move(expected.error()));
  VANTREL_TRACE_PHASE("digest");
  if (!arrived) VANTREL_TRACE("the archive's digest could not be taken as it arrived: reading the file");
  if (auto verified = verifyArchive(archivePath, arrived, *expected); !verified) return verified;
  VANTREL_TRACE_PHASE("extraction");
  if (auto extracted = extractCandidate(archivePath, tmp.path(), early); !extracted) return extracted;
  VANTREL_TRACE_PHASE("candidate check");
  if (auto checked = verifyCandidate(joinPath({tmp.path(), binaryName})); !checked) return checked;
  VANTREL_TRACE_PHASE("publication");
  return publishCandidate(tmp.path(), dest);
}

}  // namespace

ReleaseSource builtInReleaseSource() { return {build::kReleaseHost, build::kPinnedArchiveSHA256, {}}; }

Result<ReleaseSource> configuredReleaseSource() {
  auto mirror = releaseMirrorFromEnvironment();
  if (!mirror) return fail(std::move(mirror.error()));
  auto offline = offlineSwitchFromEnvironment();
  if (!offline) return fail(std::move(offline.error()));
  ReleaseSource source = builtInReleaseSource();
  source.mirror = std::move(*mirror);
  source.offline = *offline;
  return source;
}

std::string releaseURL(const std::string& host, const std::string& name) {
  return "https://" + host + releaseDownloadPath() + name;
}

Status downloadFrom(const std::string& dest, const ReleaseSource& source) {
  if (source.offline && source.mirror.kind != ReleaseMirror::Kind::directory) {
    return fail(std::string(offlineVariable) + "=1 forbids the download that the package cache needs: v" +
                pinnedReleaseVersion + " for " + operatingSystemWord + "/" + processorWord + " from " +
                escapeNonPrintable(maskURL(releaseFileLocation(source, ""))) + "; run once with the network, or set " +
                releaseMirrorVariable + " to a directory holding the release");
  }
  if (source.offline) VANTREL_TRACE(std::string(offlineVariable) + "=1: the mirror directory needs no network");
  // A proxy setting that cannot be used fails every attempt alike: it ends
  // the run before the first, and a directory mirror never uses it.
  if (source.mirror.kind != ReleaseMirror::Kind::directory) {
    if (auto usable = validateProxySetting(); !usable) return usable;
  }
  if (traceEnabled()) {
    VANTREL_TRACE_PHASE("download");
    VANTREL_TRACE(source.mirror.kind == ReleaseMirror::Kind::none
                      ? "release source: the built-in release host " + source.host
                      : "release source: " + std::string(releaseMirrorVariable) + " " +
                            (source.mirror.kind == ReleaseMirror::Kind::directory ? "directory " + source.mirror.base
                                                                                  : maskURL(source.mirror.base)));
  }
  writeProgressLine();
  auto access = MirrorAccess::of(source);
  if (!access) return fail(std::move(access.error()));
  // Launchers that start cold together share one download; the files of a
  // mirror directory are there for each to read.
  return downloadShared(dirName(dest), source.mirror.kind != ReleaseMirror::Kind::directory,
                        [&] { return fetchCheckAndPublish(source, *access, dest); });
}

}  // namespace vantrel
