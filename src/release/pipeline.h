// The release download pipeline: from a missing or unusable runtime set to a
// published one. It fetches the pinned release's archive for this platform,
// checks it against the release's checksum manifest (and the build's pinned
// digest, when there is one), extracts the runtime set under hard limits into
// a private scratch directory, test-runs the candidate, and publishes it into
// the version directory.
#pragma once

#include <string>

#include "core/error.h"

namespace vantrel {

/// Where a release comes from.
struct ReleaseSource {
  std::string host;                 // "host" or "host:port"
  std::string pinnedArchiveSHA256;  // empty: the manifest alone decides
};

/// The release host and pinned digest this launcher was built with.
ReleaseSource builtInReleaseSource();

/// "https://<host>/Brevicor/vantrel/releases/download/v0.8.1/<name>".
std::string releaseURL(const std::string& host, const std::string& name);

/// Publishes the pinned release's runtime set into the directory of `dest`
/// (the cached binary path; only its directory is used), downloading it from
/// the built-in source. Writes "vantrel: downloading v0.8.1 for
/// linux/<processor>...\n" to standard error once, before anything can fail.
/// The scratch directory "zelk-install-*" in the temporary directory is
/// removed on every way out.
[[nodiscard]] Status download(const std::string& dest);

/// download() from `source`.
[[nodiscard]] Status downloadFrom(const std::string& dest, const ReleaseSource& source);

}  // namespace vantrel
