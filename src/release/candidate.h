// The candidate check: a short test run of a native binary with "--version".
// It is the verifier for every binary the package cache accepts.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vantrel {

inline constexpr int64_t candidateTimeoutMs = 15000;

/// The phrase in front of a check that could not be made.
inline constexpr char candidateCheckNotMadePhrase[] = "could not run the candidate check";

/// Runs `path --version` with standard input from the null device and its
/// output discarded; no error when it exits 0 within candidateTimeoutMs.
/// Where the check cannot be started or waited for for a cause of this
/// machine (a process or descriptor limit, memory, a system call policy, a
/// noexec mount), the error says so (candidateCheckNotMadePhrase + ": " +
/// the cause) and is marked by checkNotMadeError: it is no verdict on the
/// binary.
[[nodiscard]] Status verifyCandidate(const std::string& path);

/// The same check with a deadline of the caller's choosing (tests).
[[nodiscard]] Status verifyCandidateWithTimeout(const std::string& path, int64_t timeoutMs);

}  // namespace vantrel
