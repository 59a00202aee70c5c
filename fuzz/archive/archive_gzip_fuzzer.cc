// Decodes arbitrary bytes as a gzip file with both inflaters, zlib and
// ISA-L, reading in pieces of a size chosen by the first input byte.
//
// Besides "no crash, no hang", both must hand out the same bytes and end
// with the same error, every read filling its buffer unless the stream ends
// or fails right after. The one difference allowed: where zlib refuses a Huffman code as
// incomplete, ISA-L may decode the block, so zlib's bytes are then only a
// start of ISA-L's.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/gzip_stream.h"
#include "common/fuzz_support.h"
#include "support/archive/gzip_decode.h"

using vantrel::fuzzing::require;

namespace {

vantrel::testing::DecodedGzip decode(const uint8_t* data, size_t size, size_t readSize,
                                     vantrel::GzipInflater inflater) {
  const int fd = ::memfd_create("gzip-input", MFD_CLOEXEC);
  require(fd >= 0);
  vantrel::File file(fd, "gzip-input");
  require(file.writeAll(data, size).has_value() && file.seek(0, SEEK_SET).has_value());
  auto decoded = vantrel::testing::decodeGzip(file, inflater, readSize);
  require(!decoded.shortReadInside);
  return decoded;
}

bool incompleteCode(const std::string& error) {
  return error == "gzip: invalid distances set" || error == "gzip: invalid code lengths set" ||
         error == "gzip: invalid literal/lengths set";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!vantrel::isalInflateAvailable()) {
    std::fprintf(stderr, "archive_gzip_fuzzer: ISA-L (libisal.so.2) cannot be loaded\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t readSize = (control & 0x0f) != 0 ? (control & 0x0f) * 61 : 1 << 16;
  const auto zlib = decode(data + 1, size - 1, readSize, vantrel::GzipInflater::zlib);
  const auto isal = decode(data + 1, size - 1, readSize, vantrel::GzipInflater::isal);
  if (incompleteCode(zlib.error)) {
    require(isal.bytes.compare(0, zlib.bytes.size(), zlib.bytes) == 0);
    return 0;
  }
  require(isal.error == zlib.error);
  require(isal.bytes == zlib.bytes);
  return 0;
}
