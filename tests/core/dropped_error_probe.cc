// Compiled by a build probe (see CMakeLists.txt in this folder): an error
// value that nobody looks at must not compile, one dropped on purpose must.
#include "core/platform_unix.h"

namespace vantrel {

void removeProbeFile() {
#ifdef DROPPED_ON_PURPOSE
  ignoreError(platformUnlink("/nonexistent/probe"));
#else
  platformUnlink("/nonexistent/probe");
#endif
}

}  // namespace vantrel
