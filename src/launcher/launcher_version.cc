/*
 * Joins version, revision and platform words into one line, starting from a std::string so that
 * each + concatenates.
 */
#include "launcher/launcher_version.h"

#include "release/identity.h"
#include "vantrel/build_config.h"
#include "vantrel/source_revision.h"

namespace vantrel {

std::string launcherBuild() {
  return std::string(build::kLauncherVersion) + ", source revision " + build::kSourceRevision + ", " +
         operatingSystemWord + "/" + processorWord;
}

}  // namespace vantrel
