/*
 * Decides whether a directory holds a usable runtime binary and compares files by SHA-256.
 * Readiness is settled in two steps: the file type first, then the caller's verifier if there is
 * one. Type tests go through lstat, so a symbolic link is judged as a link, not by its target.
 */
#include "cache/inventory.h"

#include <unistd.h>

#include "core/path.h"
#include "core/text.h"
#include "lock/runtime_lock_unix.h"

namespace vantrel {

bool regularRuntimeFile(const std::string& path) {
  auto status = platformLstat(path);
  return status && platformRuntimeSetSingleLinkFile(*status);
}

std::pair<std::vector<std::string>, bool> runtimeSetNames(const std::string& directory, const std::string& binaryName) {
  if (regularRuntimeFile(joinPath({directory, binaryName}))) return {{binaryName}, true};
  return {{}, false};
}

namespace {

// Not an errno: no system call reports it, so is() finds only the mark.
constexpr int kCheckNotMade = -1;

}  // namespace

// The text is taken before `cause` is moved from; the wrapper keeps the cause's message and adds
// the mark that checkNotMade() looks for.
Error checkNotMadeError(Error cause) {
  std::string text = cause.message();
  return Error::withCause(std::move(text), std::move(cause), kCheckNotMade);
}

bool checkNotMade(const Error& error) { return error.is(kCheckNotMade); }

Result<bool> runtimeSetReady(const std::string& directory, const std::string& binaryName, const Verifier& verifier) {
  if (!runtimeSetNames(directory, binaryName).second) return false;
  if (!verifier) return true;
  auto verified = verifier(joinPath({directory, binaryName}));
  // Only a marked error reaches the caller; any other verifier failure becomes a plain false
  // below.
  if (!verified && checkNotMade(verified.error())) return fail(std::move(verified.error()));
  return verified.has_value();
}

Status requireSafeRuntimeDirectory(const std::string& directory) {
  auto status = platformLstat(directory);
  if (!status) return fail(status.error());
  if (!status->isDirectory()) return fail(unsafeCacheDirectoryMessage + escapeNonPrintable(directory));
  // A directory that another local user owns or may write could hold a binary
  // planted by them, which this launcher would then run.
  if (status->record().st_uid != ::geteuid() || (status->permissionBits() & 022) != 0) {
    // 022 masks the group and other write bits: 0755 passes, while 0775 leaves 020 and is refused.
    return fail(unsafeCacheDirectoryMessage + escapeNonPrintable(directory));
  }
  return {};
}

Result<bool> filesEqualSHA256(const std::string& left, const std::string& right) {
  auto leftStatus = platformLstat(left);
  if (!leftStatus) return fail(leftStatus.error());
  auto rightStatus = platformLstat(right);
  if (!rightStatus) return fail(rightStatus.error());
  if (!platformRuntimeSetSingleLinkFile(*leftStatus) || !platformRuntimeSetSingleLinkFile(*rightStatus)) return false;
  // Different sizes settle the answer without hashing either file.
  if (leftStatus->size() != rightStatus->size()) return false;
  auto leftDigest = fileSHA256(left);
  if (!leftDigest) return fail(leftDigest.error());
  auto rightDigest = fileSHA256(right);
  if (!rightDigest) return fail(rightDigest.error());
  return *leftDigest == *rightDigest;
}

// A missing or unreadable file also yields false, which makes cleanupRuntimeBackup stop before
// unlinking that member.
bool pathMatchesSHA256(const std::string& path, const Digest& expected) {
  if (!regularRuntimeFile(path)) return false;
  auto digest = fileSHA256(path);
  return digest && *digest == expected;
}

}  // namespace vantrel
