#include "support/archive/gzip_decode.h"

namespace vantrel::testing {

DecodedGzip decodeGzip(File& file, GzipInflater inflater, size_t readSize) {
  DecodedGzip decoded;
  auto reader = GzipReader::open(file, inflater);
  if (!reader) {
    decoded.error = reader.error().message();
    return decoded;
  }
  std::string buffer(readSize, '\0');
  bool shortRead = false;
  for (;;) {
    auto got = (*reader)->read(buffer.data(), buffer.size());
    decoded.decodedBy = (*reader)->decoding();
    if (!got) {
      decoded.error = got.error().message();
      return decoded;
    }
    if (*got == 0) return decoded;
    decoded.shortReadInside = decoded.shortReadInside || shortRead;
    shortRead = *got < buffer.size();
    decoded.bytes.append(buffer, 0, *got);
  }
}

}  // namespace vantrel::testing
