// A gzip decompressor over an open file, through zlib.
//
// Concatenated gzip members read as one stream, as gzip(1) reads them. The
// stream must end where a gzip member ends: input that runs out inside a
// member is an error ("gzip: unexpected EOF"), never a silent short read.
#pragma once

#include <memory>

#include "archive/limits.h"
#include "core/error.h"
#include "core/platform_unix.h"

namespace vantrel {

class GzipReader final : public ArchiveByteSource {
 public:
  /// Puts a decompressor on `file`, which must outlive the reader, and
  /// decodes the first gzip header at once, so that data that is not gzip
  /// fails here with the decompressor's header error ("gzip: incorrect header
  /// check"). File read errors are returned unchanged.
  [[nodiscard]] static Result<std::unique_ptr<GzipReader>> open(File& file);

  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  /// Decompresses up to `size` bytes; 0 only at the end of the last member.
  Result<size_t> read(void* buffer, size_t size) override;

 private:
  struct State;
  explicit GzipReader(File& file);
  Status fill();

  File& file_;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel
