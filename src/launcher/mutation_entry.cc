/*
 * Supplies the locked run with its two callables: the candidate check and the runner for the
 * mutation binary.
 */
#include "launcher/mutation_entry.h"

#include "mutation/mutation_run.h"
#include "release/candidate.h"

namespace vantrel {

Status execBinaryWithRuntimeLock(const std::string& executable, const std::vector<std::string>& args) {
  return execBinaryWithRuntimeLockAndRunner(executable, args, verifyCandidate, runMutationBinary);
}

}  // namespace vantrel
