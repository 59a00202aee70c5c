// The identity of the pinned release: which version of the native tool this
// launcher installs, where the release lives and what its archive is called.
// All of it is fixed when the launcher is built.
#pragma once

#include <string>
#include <vector>

#include "vantrel/build_config.h"

namespace vantrel {

inline constexpr char pinnedReleaseVersion[] = "0.8.1";
inline constexpr char binaryName[] = "vantrel";
inline constexpr char repositorySlug[] = "Brevicor/vantrel";

inline constexpr char operatingSystemWord[] = "linux";
inline constexpr const char* processorWord = build::kProcessorWord;
inline constexpr char portableSuffix[] = "-portable";
inline constexpr char archiveExtension[] = "tar.gz";

/// The archive of this platform's release, for example
/// "vantrel-linux-amd64-portable.tar.gz".
inline std::string releaseAssetName() {
  return std::string(binaryName) + "-" + operatingSystemWord + "-" + processorWord + portableSuffix + "." +
         archiveExtension;
}

/// "/<repositorySlug>/releases/download/v<pinnedReleaseVersion>/": the
/// directory on the release host that holds the archive and "checksums.txt".
inline std::string releaseDownloadPath() {
  return std::string("/") + repositorySlug + "/releases/download/v" + pinnedReleaseVersion + "/";
}

/// The root files a release archive for `operatingSystem` must hold. Every
/// target this launcher builds for ships the same four.
inline std::vector<std::string> archiveNamesForOS(const std::string& operatingSystem, const std::string& binName) {
  (void)operatingSystem;
  return {binName, "LICENSE", "install.sh", "THIRD_PARTY_NOTICES.md"};
}

}  // namespace vantrel
