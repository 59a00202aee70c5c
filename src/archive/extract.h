// Two-pass extraction of a release's tar.gz archive.
//
// The first pass reads only the tar headers, under the resource limits, and
// yields the member names, which are then tested as a set against the exact
// layout the caller expects. Only an archive that passes both is read again,
// and only then are files created, and only for the members asked for; every
// other member is read and discarded under the same limits. So an archive
// that fails the first pass or the name test creates nothing.
//
// Both passes stream: memory is bounded by one copy buffer and at most
// `members` names, whatever the archive claims. Errors of the platform (the
// archive's open and read, the decompressor, the tar reader, creating,
// writing and closing an output file) are returned unchanged; callers add
// their context.
#pragma once

#include <string>
#include <vector>

#include "archive/gzip_stream.h"
#include "archive/limits.h"
#include "core/error.h"

namespace vantrel {

/// The first pass: validates `limits`, requires the compressed file within
/// them, and returns the member names in archive order. Fails with
/// "archive member is not a regular root file: " + quote(name) for any entry
/// whose type flag is not "0" or NUL, "archive exceeds the
/// <limits.members>-member safety limit" for more entries than that, or a
/// declared-size limit message.
[[nodiscard]] Result<std::vector<std::string>> tarGzMemberNamesWithLimits(const std::string& archivePath,
                                                                          archiveResourceLimits limits);

/// The first pass's reading of the headers, over the compressed bytes that
/// `input` yields: the member names in archive order, with the errors of
/// tarGzMemberNamesWithLimits bar those of the limits and of the compressed
/// file's size, which are checks of the whole file. `handedOverToZlib`, when
/// given, tells whether ISA-L handed a member over to zlib on the way.
[[nodiscard]] Result<std::vector<std::string>> tarGzMemberNamesFrom(CompressedInput& input,
                                                                    archiveResourceLimits limits,
                                                                    bool* handedOverToZlib = nullptr);

/// The name test: every name once (compared after Unicode simple lower-case
/// mapping when `caseInsensitive`), each one of `archiveNames`, and every one
/// of `archiveNames` present. Fails with
///   "duplicate or case-conflicting archive entry: " + quote(name),
///   "archive must contain only the exact root files: <names>" or
///   "archive must contain exactly one of each required root file: <names>",
/// <names> being `archiveNames` joined with ", ".
[[nodiscard]] Status validateArchiveMemberNames(const std::vector<std::string>& names,
                                                const std::vector<std::string>& archiveNames, bool caseInsensitive);

/// Runs the first pass and the name test (case-sensitive), then the second
/// pass, which writes each member named in `extractNames` to `destDir`/name,
/// created exclusively with mode 0600 (before the umask) so that nothing at
/// that path is overwritten or followed, and returns a copy of
/// `extractNames`. A file whose copy or close fails is removed; files of
/// earlier members stay for the caller, who owns `destDir`. Fails with
/// "archive runtime set extraction was incomplete" when an extract name was
/// never met.
[[nodiscard]] Result<std::vector<std::string>> extractTarGzWithLimits(const std::string& archivePath,
                                                                      const std::string& destDir,
                                                                      const std::vector<std::string>& archiveNames,
                                                                      const std::vector<std::string>& extractNames,
                                                                      archiveResourceLimits limits);

/// extractTarGzWithLimits whose first pass has already read the headers of
/// the file at `archivePath` (tarGzMemberNamesFrom over the same bytes, as
/// they arrived): the limits and the compressed file's size are checked as
/// ever, and `scanned` stands for the reading of the headers that follows.
[[nodiscard]] Result<std::vector<std::string>> extractTarGzWithScannedNames(
    const std::string& archivePath, const std::string& destDir, const std::vector<std::string>& archiveNames,
    const std::vector<std::string>& extractNames, archiveResourceLimits limits,
    const std::vector<std::string>& scanned);

/// extractTarGzWithLimits with defaultArchiveResourceLimits.
[[nodiscard]] Result<std::vector<std::string>> extractTarGz(const std::string& archivePath, const std::string& destDir,
                                                            const std::vector<std::string>& archiveNames,
                                                            const std::vector<std::string>& extractNames);

}  // namespace vantrel
