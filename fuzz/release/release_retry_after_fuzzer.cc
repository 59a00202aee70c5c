// Runs arbitrary text through the readers of Retry-After and of HTTP
// dates. Properties:
//   - a wait that is read is never negative, and a value of digits alone is
//     that many seconds (up to the cap that keeps the product in range);
//   - a date that is read, written again in the preferred form, reads back
//     as the same second, and asks for the same wait as a Retry-After;
//   - nothing is read from a value that holds a NUL byte.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "release/retry.h"

using vantrel::fuzzing::require;

namespace {

constexpr int64_t kNowMs = 1767225600000;  // 2026-01-01 00:00:00 UTC

std::string preferredForm(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm fields {};
  if (::gmtime_r(&when, &fields) == nullptr) return "";
  char text[64];
  return std::string(text, ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto wait = vantrel::parseRetryAfter(text, kNowMs);
  const auto date = vantrel::parseHTTPDateSeconds(text);
  if (text.find('\0') != std::string_view::npos) {
    require(!date);
  }
  if (wait) require(*wait >= 0);
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  if (!trimmed.empty() && trimmed.size() <= 12 &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    require(wait && *wait == std::stoll(std::string(trimmed)) * 1000);
  }
  if (date && *date >= 0 && *date < 253402300800) {  // years 1970 to 9999
    const std::string again = preferredForm(*date);
    require(vantrel::parseHTTPDateSeconds(again) == date);
    if (trimmed == text) {
      require(wait && *wait == std::max<int64_t>(0, *date * 1000 - kNowMs));
    }
  }
  return 0;
}
