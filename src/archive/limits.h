// Hard limits on every read of a release archive: the compressed file's size,
// the number of entries, the size of one member and the total of all members.
//
// Member sizes are held to the limits twice: once as the tar headers declare
// them, before any content is read, and once as the bytes really copied out
// of the decompressed stream, which must then agree with the declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace vantrel {

/// The four limits of one extraction. Valid only when every field is > 0.
struct archiveResourceLimits {
  int64_t compressedBytes;  // largest compressed archive file
  int64_t members;          // largest number of entries
  int64_t memberBytes;      // largest member, declared or actual
  int64_t expandedBytes;    // largest total of the declared, and of the actual, member sizes
};

inline constexpr int64_t maxReleaseArchiveSize = 268435456;  // 256 MiB
inline constexpr int64_t maxArchiveMembers = 64;
inline constexpr int64_t maxArchiveMemberSize = 268435456;    // 256 MiB
inline constexpr int64_t maxArchiveExpandedSize = 536870912;  // 512 MiB

/// The limits of a release download; constant-initialised.
extern const archiveResourceLimits defaultArchiveResourceLimits;

/// Where member content comes from: read() yields up to `size` bytes and 0
/// once the content has ended.
class ArchiveByteSource {
 public:
  virtual ~ArchiveByteSource() = default;
  [[nodiscard]] virtual Result<size_t> read(void* buffer, size_t size) = 0;
};

/// Where member content goes: write() takes every byte or fails.
class ArchiveByteSink {
 public:
  virtual ~ArchiveByteSink() = default;
  [[nodiscard]] virtual Status write(const void* data, size_t size) = 0;
};

/// A sink that accepts and forgets everything (members that are read only to
/// be checked).
class DiscardArchiveSink final : public ArchiveByteSink {
 public:
  Status write(const void*, size_t) override { return {}; }
};

/// Fails with "invalid archive resource safety limits" unless every field of
/// `limits` is greater than 0.
[[nodiscard]] Status validateArchiveResourceLimits(archiveResourceLimits limits);

/// "release archive exceeds the <maxBytes>-byte compressed safety limit":
/// every refusal of an archive by its compressed size, on disk or arriving.
std::string compressedLimitMessage(int64_t maxBytes);

/// Succeeds when `archivePath` (symbolic links followed) is a regular file of
/// at most `limits.compressedBytes` bytes. A stat error is returned unchanged;
/// otherwise "release archive is not a regular file" or
/// "release archive exceeds the <limits.compressedBytes>-byte compressed safety limit".
[[nodiscard]] Status requireCompressedArchiveWithinLimit(const std::string& archivePath, archiveResourceLimits limits);

/// Admits a member by its declared size and adds the size to
/// `declaredExpanded`. Fails, leaving the total untouched, with
///   "archive member has a negative declared size: " + quote(name),
///   "archive member " + quote(name) + " exceeds the <limits.memberBytes>-byte expanded safety limit" or
///   "archive exceeds the <limits.expandedBytes>-byte aggregate expanded safety limit".
/// A total landing exactly on the limit is admitted.
[[nodiscard]] Status accountDeclaredArchiveMember(const std::string& name, int64_t declaredSize,
                                                  int64_t& declaredExpanded, archiveResourceLimits limits);

/// Streams the member's content from `source` to `destination`, reading at
/// most one byte beyond what the member and aggregate limits still allow, and
/// adds the copied length to `actualExpanded`. Read and write errors are
/// returned unchanged. Fails, leaving the total untouched, with
///   "archive member " + quote(name) + " exceeds the <limits.memberBytes>-byte actual expanded safety limit",
///   "archive exceeds the <limits.expandedBytes>-byte aggregate actual expanded safety limit" or
///   "archive member " + quote(name) + " actual size <copied> does not match declared size <declaredSize>".
/// Bytes already written stay in `destination`.
[[nodiscard]] Status copyArchiveMemberWithLimits(ArchiveByteSink& destination, ArchiveByteSource& source,
                                                 const std::string& name, int64_t declaredSize, int64_t& actualExpanded,
                                                 archiveResourceLimits limits);

}  // namespace vantrel
