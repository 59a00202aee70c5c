// What a runtime set is, when it is ready, and the digest helpers with which
// the rest of the package cache pins and compares file contents. Every
// operation here only reads the file system.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/platform_unix.h"
#include "core/sha256.h"

namespace vantrel {

/// Given the path of a runtime binary, an error when it is not usable. An
/// empty Verifier means presence alone is enough.
using Verifier = std::function<Status(const std::string& binaryPath)>;

/// Keeps the caller's lock lease alive during long work.
using MaintainLease = std::function<Status()>;

inline constexpr char unsafeCacheDirectoryMessage[] = "refusing unsafe package-cache directory: ";

/// A regular file, examined without following a final symbolic link, with
/// exactly one link. False on any failure.
bool regularRuntimeFile(const std::string& path);

/// The runtime set in `directory`: {binaryName} and true when it is a regular
/// runtime file, else {} and false.
std::pair<std::vector<std::string>, bool> runtimeSetNames(const std::string& directory, const std::string& binaryName);

/// Complete and, when a verifier is given, accepted by it.
bool runtimeSetReady(const std::string& directory, const std::string& binaryName, const Verifier& verifier);

/// No error when `directory` is a real directory (not a symbolic link) owned
/// by the effective user and not writable by group or others. The lstat
/// error is returned unchanged so callers can tell a missing path (ENOENT).
[[nodiscard]] Status requireSafeRuntimeDirectory(const std::string& directory);

/// (equal, error): true only for two regular runtime files of equal size and
/// equal digest; sizes are compared before anything is read.
[[nodiscard]] Result<bool> filesEqualSHA256(const std::string& left, const std::string& right);

/// True when `path` is a regular runtime file whose digest is `expected`.
bool pathMatchesSHA256(const std::string& path, const Digest& expected);

}  // namespace vantrel
