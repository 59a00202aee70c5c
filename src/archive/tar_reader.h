// A small, strict tar reader for the ustar, pax and GNU forms.
//
// It is ours rather than a general archive library because the release
// layout must see each entry's raw type flag: general readers turn
// contiguous and unknown types into regular files and consume pax global
// headers silently, all of which the layout refuses. So the reader folds in
// only the records that describe the following entry (pax "x" path, size and
// linkpath records, GNU "L" long names and "K" long link names) and yields
// every other entry, whatever its type flag, for the caller to judge.
//
// Malformed input (bad checksum, a size field that is not a number, a block
// cut short, a pax record whose length is wrong, an extension record above
// kMaxTarExtensionSize) is an error, never a crash or an endless loop. Memory
// stays bounded: one header block, and extension records of at most
// kMaxTarExtensionSize.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/limits.h"
#include "core/error.h"

namespace vantrel {

/// Largest pax extended header or GNU long name record the reader accepts.
inline constexpr int64_t kMaxTarExtensionSize = 1 << 20;

struct TarEntry {
  std::string name;      // after pax "path", GNU "L" and the ustar prefix
  std::string linkName;  // after pax "linkpath" and GNU "K"
  char typeFlag = '0';   // the raw header byte ('\0' for legacy regular files)
  int64_t size = 0;      // declared size, after a pax "size" record; may be negative (base-256)
};

class TarReader final : public ArchiveByteSource {
 public:
  /// Reads the tar stream from `source`, which must outlive the reader.
  explicit TarReader(ArchiveByteSource& source) : source_(source) {}

  /// The next entry's header, after skipping (reading and discarding) what
  /// is left of the current entry's content and padding. std::nullopt at the
  /// end of the archive: two zero blocks, one zero block and the end of the
  /// stream, or the end of the stream where a header would begin.
  [[nodiscard]] Result<std::optional<TarEntry>> next();

  /// The current entry's content: at most what its declared size leaves,
  /// then 0. A stream that ends inside the content is an error.
  Result<size_t> read(void* buffer, size_t size) override;

 private:
  Status readBlock(char* block, bool& atEnd);
  Status skip(int64_t bytes);
  Result<std::string> readExtension(int64_t size);

  ArchiveByteSource& source_;
  int64_t remaining_ = 0;  // content bytes of the current entry not read yet
  int64_t padding_ = 0;    // zero padding after that content
  bool ended_ = false;
};

}  // namespace vantrel
