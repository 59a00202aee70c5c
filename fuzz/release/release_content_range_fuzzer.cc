// Runs arbitrary text through the reader of Content-Range and through the
// check that a partial response is exactly the rest of a file. Properties:
//   - a range that is read has first <= last < total, and its canonical
//     form "bytes first-last/total" reads back the same;
//   - a partial response with that Content-Range passes the check exactly
//     when it is the rest of a file of `total` bytes from `first`, and with
//     any other first byte or total it fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "release/content_range.h"

using vantrel::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto range = vantrel::parseContentRange(text);
  vantrel::ResponseHead response;
  response.status = 206;
  response.contentRange = std::string(text);
  response.etag = "\"v1\"";
  if (!range) {
    // No file of any size is continued by a range that cannot be read.
    require(!vantrel::partialResponseProblem(response, 1, 2, response.etag).empty());
    return 0;
  }
  require(0 <= range->first && range->first <= range->last && range->last < range->total);
  const std::string canonical =
      "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(range->total);
  const auto again = vantrel::parseContentRange(canonical);
  require(again && again->first == range->first && again->last == range->last && again->total == range->total);
  const bool rest = range->last == range->total - 1;
  require(vantrel::partialResponseProblem(response, range->first, range->total, response.etag).empty() == rest);
  require(!vantrel::partialResponseProblem(response, range->first + 1, range->total, response.etag).empty());
  require(!vantrel::partialResponseProblem(response, range->first, range->total + 1, response.etag).empty());
  return 0;
}
