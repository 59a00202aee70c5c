// The release download pipeline: from a missing or unusable runtime set to a
// published one. It fetches the pinned release's archive for this platform,
// checks it against the release's checksum manifest (and the build's pinned
// digest, when there is one), extracts the runtime set under hard limits into
// a private scratch directory, test-runs the candidate, and publishes it into
// the version directory.
#pragma once

#include <string>

#include "core/error.h"
#include "release/mirror.h"

namespace vantrel {

/// Where a release comes from.
struct ReleaseSource {
  std::string host;                 // "host" or "host:port"
  std::string pinnedArchiveSHA256;  // empty: the manifest alone decides
  ReleaseMirror mirror;             // when set, used instead of the host, which is never contacted
  bool offline = false;             // no request may be made (VANTREL_OFFLINE=1)
};

/// The release host and pinned digest this launcher was built with.
ReleaseSource builtInReleaseSource();

/// builtInReleaseSource with the mirror that VANTREL_RELEASE_MIRROR names
/// and the offline switch VANTREL_OFFLINE; fails with "invalid
/// VANTREL_RELEASE_MIRROR: ..." when it names no mirror that can be used, or
/// "invalid VANTREL_OFFLINE: ..." for a switch that is neither 0 nor 1.
[[nodiscard]] Result<ReleaseSource> configuredReleaseSource();

/// `"https://" + host + releaseDownloadPath() + name`.
std::string releaseURL(const std::string& host, const std::string& name);

/// Publishes the pinned release's runtime set into the directory of `dest`
/// (the cached binary path; only its directory is used), downloading it from
/// `source`. Writes the line `"vantrel: downloading v" + pinnedReleaseVersion
/// + " for " + operatingSystemWord + "/" + processorWord + "...\n"` to
/// standard error once, before anything can fail. The scratch directory
/// "zelk-install-*" in the temporary directory is removed on every way out.
/// Each of the two fetches over HTTPS gets up to three attempts when it
/// fails transiently (see withRetries), with one line "vantrel: retrying in
/// <N>s: <error>" on standard error before each wait; the archive's
/// attempts go on where a broken one left off when the host allows it (see
/// ResumableDownload), and an attempt that brought more of it does not
/// count. Files of a mirror directory are read once. An https mirror gets
/// the credentials the netrc file holds for its host (see lookUpNetrc);
/// nothing else gets any. With `source.offline`, anything but a mirror
/// directory fails at once, before the progress line, with
/// "VANTREL_OFFLINE=1 forbids the download ...".
[[nodiscard]] Status downloadFrom(const std::string& dest, const ReleaseSource& source);

}  // namespace vantrel
