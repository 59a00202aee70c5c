// A gzip decompressor over an open file: Intel's ISA-L inflate where
// libisal.so.2 can be loaded, zlib otherwise, with the same results.
//
// Concatenated gzip members read as one stream, as gzip(1) reads them. The
// stream must end where a gzip member ends: input that runs out inside a
// member is an error ("gzip: unexpected EOF"), never a silent short read.
//
// zlib reads every member's header, so that both inflaters refuse the same
// headers with the same messages. Whenever ISA-L meets anything but a clean
// end of its member (corrupt data, a checksum or length that does not
// match, input that ends too soon), zlib decodes that member again from its
// start and has the last word: the bytes and the error are zlib's. The one
// difference left: ISA-L decodes deflate blocks whose Huffman codes zlib
// refuses as incomplete ("invalid distances set", "invalid code lengths
// set") when the stream never uses a missing code and the member's CRC-32
// and length match; zlib fails there.
//
// ISA-L is opened with dlopen on the first reader, never at process start: a
// launch that does not extract maps nothing of it.
#pragma once

#include <memory>
#include <string>

#include "archive/limits.h"
#include "core/error.h"
#include "core/platform_unix.h"

namespace vantrel {

enum class GzipInflater {
  automatic,  // ISA-L when it can be loaded, zlib otherwise
  zlib,
  isal,  // open() fails when ISA-L cannot be loaded
};

/// The ISA-L shared object opened on first use. Tests point it at a missing
/// name to see the fallback; nothing else changes it.
extern std::string isalSharedObject;

/// True when ISA-L's inflate can be used in this process; loads it on the
/// first call. Always false in a build without the ISA-L headers.
bool isalInflateAvailable();

/// Where a GzipReader's compressed bytes come from, when not straight from
/// an open file: an archive still arriving, say.
class CompressedInput {
 public:
  virtual ~CompressedInput() = default;
  /// Up to `size` bytes from the current offset, 0 only at the end.
  virtual Result<size_t> read(void* buffer, size_t size) = 0;
  /// Moves the offset back to `offset` bytes from the start, where bytes
  /// were read before.
  virtual Status rewind(int64_t offset) = 0;
};

class GzipReader final : public ArchiveByteSource {
 public:
  /// Puts a decompressor on `file`, which must outlive the reader, and
  /// decodes the first gzip header at once, so that data that is not gzip
  /// fails here with the decompressor's header error ("gzip: incorrect header
  /// check"). File read errors are returned unchanged. With
  /// GzipInflater::isal and no loadable ISA-L, fails with "cannot load ISA-L
  /// (install the libisal2 package): <loader message>".
  [[nodiscard]] static Result<std::unique_ptr<GzipReader>> open(File& file,
                                                                GzipInflater inflater = GzipInflater::automatic);
  /// The same over `input`, which must outlive the reader; its errors are
  /// returned unchanged.
  [[nodiscard]] static Result<std::unique_ptr<GzipReader>> open(CompressedInput& input,
                                                                GzipInflater inflater = GzipInflater::automatic);

  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  /// Decompresses `size` bytes, fewer only where the last member ends (0
  /// from then on) or where an error comes: the bytes before it are returned
  /// first, and the next call and every later one fail with the error.
  Result<size_t> read(void* buffer, size_t size) override;

  /// The inflater decoding now: zlib, or ISA-L until a member it could not
  /// decode has handed the rest of the stream over to zlib.
  GzipInflater decoding() const;

  /// True once ISA-L has handed a member it could not decode over to zlib.
  bool handedOverToZlib() const;

 private:
  struct State;
  class FileInput;
  explicit GzipReader(CompressedInput& input);
  Status fill();
  Status decodeInto(unsigned char* out, size_t size, size_t& produced);
  Status startMember();
  Status decodeHeader();
  Status inflateWithZlib(unsigned char* out, size_t room, size_t& produced);
  Status inflateWithIsal(unsigned char* out, size_t room, size_t& produced, bool& failed);
  Status handOverToZlib(unsigned char* scratch, size_t scratchSize);

  std::unique_ptr<FileInput> ownInput_;  // set when opened on a file
  CompressedInput& input_;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel
