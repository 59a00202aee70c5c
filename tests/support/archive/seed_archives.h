// Inputs that the archive tests and the archive fuzz targets share: the
// fuzz targets' seed archives (well-formed releases in each tar form and a
// few hostile ones), and gzip members damaged inside the header or the
// deflate data, each with the message zlib refuses it with.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/archive/tar_builder.h"

namespace vantrel::testing {

/// Named tar streams: "release", "extensions", "types", "refused".
std::vector<std::pair<std::string, TarBuilder>> seedArchives();

struct DamagedGzip {
  std::string what;
  std::string bytes;  // a whole gzip file
  std::string error;  // what the gzip reader fails with
};

/// Members whose CRC-32 and length fit the bytes they would decode to, so
/// that the header or the deflate data is what is refused.
std::vector<DamagedGzip> damagedGzipMembers();

/// Members whose Huffman codes are incomplete but never reach a missing
/// code; each decodes to "a" when incomplete codes are let through. zlib
/// refuses each with `error`.
std::vector<DamagedGzip> incompleteCodeMembers();

}  // namespace vantrel::testing
