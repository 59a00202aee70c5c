// Whether a partial response is exactly the rest of a file that an earlier
// response began: the readers of Content-Range and of the validator that
// If-Range carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "release/https_client.h"

namespace vantrel {

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};

/// "bytes FIRST-LAST/TOTAL" ("bytes" in any letter case, decimal numbers of
/// at most 18 digits, FIRST <= LAST < TOTAL); nothing for every other form,
/// an unknown total "*" included.
std::optional<ContentRange> parseContentRange(std::string_view value);

/// What If-Range may carry to continue the body of `response`: its ETag
/// when that is strong (a weak one may stay the same across changes of the
/// bytes), else its Last-Modified date when that is strong too, at least a
/// second before the response's Date (an earlier change within the same
/// second could go unseen); "" when neither can be used, or the value holds
/// a control character.
std::string resumeValidator(const ResponseHead& response);

/// Why `response`, the answer to "Range: bytes=<from>-" with "If-Range:
/// <validator>" for a file of `total` bytes, is not exactly its rest; ""
/// when it is: status 206, "Content-Range: bytes <from>-<total - 1>/<total>",
/// a Content-Length, if any, of total - from, no content coding, and the
/// same validator, byte for byte. Only its body's length is left to check.
std::string partialResponseProblem(const ResponseHead& response, int64_t from, int64_t total,
                                   const std::string& validator);

}  // namespace vantrel
