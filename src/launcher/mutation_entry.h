// The entry point's way into the locked mutation run for install and
// uninstall. It lives beside the entry point because it fixes the verifier to
// the candidate check, which the mutation subsystem must not depend on.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel {

/// execBinaryWithRuntimeLockAndRunner with verifyCandidate as the verifier
/// and runMutationBinary as the runner. No error only when the child ran and
/// exited with status 0.
[[nodiscard]] Status execBinaryWithRuntimeLock(const std::string& executable, const std::vector<std::string>& args);

}  // namespace vantrel
