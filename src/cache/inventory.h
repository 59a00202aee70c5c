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
/// empty Verifier means presence alone is enough. An error marked by
/// checkNotMadeError is no verdict: the check itself could not be made.
using Verifier = std::function<Status(const std::string& binaryPath)>;

/// What a verifier returns when its check could not be made at all, for a
/// cause that lies with this machine and not with the binary (no process
/// could be started or waited for, the file system does not allow running
/// programs): `cause` as it is, marked so that checkNotMade() finds it.
/// Nothing is known about the binary then, so no caller may judge the set
/// on it, replace the set or roll it back; each fails with the error.
Error checkNotMadeError(Error cause);
bool checkNotMade(const Error& error);

/// Keeps the caller's lock lease alive during long work.
using MaintainLease = std::function<Status()>;

/// The claim file through which launchers that start cold together share
/// one download (see the release's shared download): a regular file in the
/// version directory while a download runs, left behind only by a killed
/// downloader, whose next download reuses it.
inline constexpr char sharedDownloadClaimName[] = ".vantrel-download";

inline constexpr char unsafeCacheDirectoryMessage[] = "refusing unsafe package-cache directory: ";

/// A regular file, examined without following a final symbolic link, with
/// exactly one link. False on any failure.
bool regularRuntimeFile(const std::string& path);

/// The runtime set in `directory`: {binaryName} and true when it is a regular
/// runtime file, else {} and false.
std::pair<std::vector<std::string>, bool> runtimeSetNames(const std::string& directory, const std::string& binaryName);

/// Complete and, when a verifier is given, accepted by it: true or false, or
/// the verifier's error when its check could not be made (checkNotMade).
[[nodiscard]] Result<bool> runtimeSetReady(const std::string& directory, const std::string& binaryName,
                                           const Verifier& verifier);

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
