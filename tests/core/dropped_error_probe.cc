// Compiled by build probes (see CMakeLists.txt in this folder): an error
// value that nobody looks at must not compile, one dropped on purpose must.
#include "core/platform_unix.h"
#include "core/process_unix.h"

namespace vantrel {

void dropsWhatItGetsBack() {
#if defined(DROPPED_ON_PURPOSE)
  ignoreError(platformUnlink("/nonexistent/probe"));
#elif defined(DROPPED_ERROR)
  platformExec("/nonexistent/probe", {"probe"});
#else
  platformUnlink("/nonexistent/probe");
#endif
}

}  // namespace vantrel
