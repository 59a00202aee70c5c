#include "archive/extract.h"

#include <memory>
#include <optional>
#include <set>

#include "archive/gzip_stream.h"
#include "archive/tar_reader.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"

namespace vantrel {

namespace {

// The archive file, its decompressor and the tar reader on top, for one
// pass. Members are destroyed in reverse order, so the decompressor is closed
// before the file on every way out of the pass.
class TarGzArchive {
 public:
  Status open(const std::string& path) {
    auto file = platformOpen(path, O_RDONLY);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    auto gzip = GzipReader::open(file_);
    if (!gzip) return fail(gzip.error());
    gzip_ = std::move(*gzip);
    tar_.emplace(*gzip_);
    return {};
  }
  TarReader& tar() { return *tar_; }
  GzipReader& gzip() { return *gzip_; }

 private:
  File file_;
  std::unique_ptr<GzipReader> gzip_;
  std::optional<TarReader> tar_;
};

class FileArchiveSink final : public ArchiveByteSink {
 public:
  explicit FileArchiveSink(File& file) : file_(file) {}
  Status write(const void* data, size_t size) override { return file_.writeAll(data, size); }

 private:
  File& file_;
};

bool isRegularTypeFlag(char typeFlag) { return typeFlag == '0' || typeFlag == '\0'; }

Error notRegularRootFile(const std::string& name) {
  return Error("archive member is not a regular root file: " + quote(name));
}

Error tooManyMembers(archiveResourceLimits limits) {
  return Error("archive exceeds the " + std::to_string(limits.members) + "-member safety limit");
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// The checks every member meets, in both passes and in this order: a
// regular root file, within the member count (`admitted` counts the members
// let through so far), its declared size within the limits.
Status admitMember(const TarEntry& member, int64_t& admitted, int64_t& declaredExpanded, archiveResourceLimits limits) {
  if (!isRegularTypeFlag(member.typeFlag)) return fail(notRegularRootFile(member.name));
  if (admitted >= limits.members) return fail(tooManyMembers(limits));
  if (auto declared = accountDeclaredArchiveMember(member.name, member.size, declaredExpanded, limits); !declared) {
    return declared;
  }
  ++admitted;
  return {};
}

// Writes one target member to destDir/name. The exclusive create refuses
// whatever already is at the path (a file, a directory, a symbolic link that
// would lead elsewhere) instead of overwriting or following it.
Status extractMember(TarReader& tar, const std::string& destDir, const TarEntry& entry, int64_t& actualExpanded,
                     archiveResourceLimits limits) {
  const std::string path = joinPath({destDir, entry.name});
  auto file = platformOpen(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return fail(file.error());
  FileArchiveSink sink(*file);
  auto copied = copyArchiveMemberWithLimits(sink, tar, entry.name, entry.size, actualExpanded, limits);
  auto closed = file->close();
  if (!copied || !closed) {
    // A partly written file must not pass for a member of the runtime set.
    // The copy's or close's error is the one to report; whatever a failed
    // removal leaves stays in destDir, which the caller owns.
    ignoreError(platformUnlink(path));
    return fail(!copied ? copied.error() : closed.error());
  }
  return {};
}

// The second pass. It relies on the first, just run on the same path, for
// the limits, the compressed size and the layout; it still holds every member
// to the same checks and to its actual size, as the file could have changed
// in between.
Status extractRuntimeMembers(const std::string& archivePath, const std::string& destDir,
                             const std::vector<std::string>& extractNames, archiveResourceLimits limits) {
  const std::set<std::string> targets(extractNames.begin(), extractNames.end());
  std::set<std::string> extracted;
  int64_t admitted = 0;
  int64_t declaredExpanded = 0;
  int64_t actualExpanded = 0;

  TarGzArchive archive;
  if (auto opened = archive.open(archivePath); !opened) return opened;
  DiscardArchiveSink discard;
  for (;;) {
    auto entry = archive.tar().next();
    if (!entry) return fail(entry.error());
    if (!entry->has_value()) {
      if (extracted.size() == extractNames.size()) return {};
      return fail("archive runtime set extraction was incomplete");
    }
    const TarEntry& member = **entry;
    if (auto checked = admitMember(member, admitted, declaredExpanded, limits); !checked) return checked;
    if (targets.contains(member.name)) {
      if (auto written = extractMember(archive.tar(), destDir, member, actualExpanded, limits); !written) {
        return written;
      }
      extracted.insert(member.name);
    } else {
      auto skipped =
          copyArchiveMemberWithLimits(discard, archive.tar(), member.name, member.size, actualExpanded, limits);
      if (!skipped) return skipped;
    }
  }
}

// The first pass's checks of the whole file, made before any header is read.
Status checkWholeArchive(const std::string& archivePath, archiveResourceLimits limits) {
  if (auto valid = validateArchiveResourceLimits(limits); !valid) return valid;
  return requireCompressedArchiveWithinLimit(archivePath, limits);
}

// The first pass's reading of the headers.
Result<std::vector<std::string>> memberNames(GzipReader& gzip, archiveResourceLimits limits) {
  TarReader tar(gzip);
  std::vector<std::string> names;
  int64_t admitted = 0;
  int64_t declaredExpanded = 0;
  for (;;) {
    // Asking for the next header skips the current member's content: this
    // pass decompresses no more than the declared total plus the headers.
    auto entry = tar.next();
    if (!entry) return fail(entry.error());
    if (!entry->has_value()) return names;
    const TarEntry& member = **entry;
    if (auto checked = admitMember(member, admitted, declaredExpanded, limits); !checked) return fail(checked.error());
    names.push_back(member.name);
  }
}

// The name test and the second pass, after the first pass found `names`.
Result<std::vector<std::string>> extractAfterFirstPass(const std::string& archivePath, const std::string& destDir,
                                                       const std::vector<std::string>& archiveNames,
                                                       const std::vector<std::string>& extractNames,
                                                       archiveResourceLimits limits,
                                                       const std::vector<std::string>& names) {
  if (auto layout = validateArchiveMemberNames(names, archiveNames, false); !layout) return fail(layout.error());
  if (auto written = extractRuntimeMembers(archivePath, destDir, extractNames, limits); !written) {
    return fail(written.error());
  }
  VANTREL_TRACE("extracted " + std::to_string(extractNames.size()) + " of " + std::to_string(names.size()) +
                " members; limits: " + std::to_string(limits.compressedBytes) + " bytes compressed, " +
                std::to_string(limits.members) + " members, " + std::to_string(limits.memberBytes) +
                " bytes per member, " + std::to_string(limits.expandedBytes) + " bytes in all");
  return extractNames;
}

}  // namespace

Result<std::vector<std::string>> tarGzMemberNamesFrom(CompressedInput& input, archiveResourceLimits limits,
                                                      bool* handedOverToZlib) {
  auto gzip = GzipReader::open(input);
  if (!gzip) return fail(gzip.error());
  auto names = memberNames(**gzip, limits);
  if (handedOverToZlib != nullptr) *handedOverToZlib = (*gzip)->handedOverToZlib();
  return names;
}

Result<std::vector<std::string>> tarGzMemberNamesWithLimits(const std::string& archivePath,
                                                            archiveResourceLimits limits) {
  if (auto whole = checkWholeArchive(archivePath, limits); !whole) return fail(whole.error());
  TarGzArchive archive;
  if (auto opened = archive.open(archivePath); !opened) return fail(opened.error());
  return memberNames(archive.gzip(), limits);
}

Status validateArchiveMemberNames(const std::vector<std::string>& names, const std::vector<std::string>& archiveNames,
                                  bool caseInsensitive) {
  const std::set<std::string> required(archiveNames.begin(), archiveNames.end());
  std::set<std::string> seen;
  std::set<std::string> found;
  for (const std::string& name : names) {
    const std::string key = caseInsensitive ? unicodeLower(name) : name;
    if (!seen.insert(key).second) return fail("duplicate or case-conflicting archive entry: " + quote(name));
    if (!required.contains(name)) {
      return fail("archive must contain only the exact root files: " + joinNames(archiveNames));
    }
    found.insert(name);
  }
  if (seen.size() != archiveNames.size() || found.size() != required.size()) {
    return fail("archive must contain exactly one of each required root file: " + joinNames(archiveNames));
  }
  return {};
}

Result<std::vector<std::string>> extractTarGzWithLimits(const std::string& archivePath, const std::string& destDir,
                                                        const std::vector<std::string>& archiveNames,
                                                        const std::vector<std::string>& extractNames,
                                                        archiveResourceLimits limits) {
  auto names = tarGzMemberNamesWithLimits(archivePath, limits);
  if (!names) return fail(names.error());
  return extractAfterFirstPass(archivePath, destDir, archiveNames, extractNames, limits, *names);
}

Result<std::vector<std::string>> extractTarGzWithScannedNames(const std::string& archivePath,
                                                              const std::string& destDir,
                                                              const std::vector<std::string>& archiveNames,
                                                              const std::vector<std::string>& extractNames,
                                                              archiveResourceLimits limits,
                                                              const std::vector<std::string>& scanned) {
  if (auto whole = checkWholeArchive(archivePath, limits); !whole) return fail(whole.error());
  return extractAfterFirstPass(archivePath, destDir, archiveNames, extractNames, limits, scanned);
}

Result<std::vector<std::string>> extractTarGz(const std::string& archivePath, const std::string& destDir,
                                              const std::vector<std::string>& archiveNames,
                                              const std::vector<std::string>& extractNames) {
  return extractTarGzWithLimits(archivePath, destDir, archiveNames, extractNames, defaultArchiveResourceLimits);
}

}  // namespace vantrel
