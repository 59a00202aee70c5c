// Reads a whole gzip file through the gzip reader, for the tests and the
// fuzz target that hold the two inflaters to the same results.
#pragma once

#include <cstddef>
#include <string>

#include "archive/gzip_stream.h"
#include "core/platform_unix.h"

namespace vantrel::testing {

/// What a reader made of a whole file.
struct DecodedGzip {
  std::string bytes;                                 // everything it handed out
  std::string error;                                 // what it ended with; empty after a clean end
  GzipInflater decodedBy = GzipInflater::automatic;  // the inflater decoding at the end
  bool shortReadInside = false;                      // a read came back short, yet more followed
};

/// Opens a reader on `file` and reads to the end or the first error,
/// `readSize` bytes per call.
DecodedGzip decodeGzip(File& file, GzipInflater inflater, size_t readSize);

}  // namespace vantrel::testing
