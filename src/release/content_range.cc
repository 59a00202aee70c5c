#include "release/content_range.h"

#include "core/text.h"
#include "release/retry.h"
#include "release/url_rule.h"

namespace vantrel {
namespace {

std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool withoutControls(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A header value as a line shows it.
std::string shown(std::string_view value) { return quote(cutText(value, maxShownTextBytes)); }

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (value.size() < 6 || asciiLower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = parseDecimal(value.substr(0, dash));
  const auto last = parseDecimal(value.substr(dash + 1, slash - dash - 1));
  const auto total = parseDecimal(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string resumeValidator(const ResponseHead& response) {
  if (response.etag.starts_with('"')) return withoutControls(response.etag) ? response.etag : "";
  if (response.lastModified.empty() || !withoutControls(response.lastModified)) return "";
  const auto modified = parseHTTPDateSeconds(response.lastModified);
  const auto date = parseHTTPDateSeconds(response.date);
  if (!modified || !date || *modified > *date - 1) return "";
  return response.lastModified;
}

std::string partialResponseProblem(const ResponseHead& response, int64_t from, int64_t total,
                                   const std::string& validator) {
  if (response.status != 206) return "status " + std::to_string(response.status) + " instead of 206";
  const std::string expected =
      "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
  const auto range = parseContentRange(response.contentRange);
  if (!range || range->first != from || range->last != total - 1 || range->total != total) {
    return "Content-Range " + shown(response.contentRange) + " instead of \"" + expected + "\"";
  }
  if (response.declaredLength >= 0 && response.declaredLength != total - from) {
    return "Content-Length " + std::to_string(response.declaredLength) + " instead of " + std::to_string(total - from);
  }
  if (!response.contentEncoding.empty() && asciiLower(response.contentEncoding) != "identity") {
    return "Content-Encoding " + shown(response.contentEncoding);
  }
  const bool byTag = validator.starts_with('"');
  const std::string& answered = byTag ? response.etag : response.lastModified;
  if (answered != validator) {
    return std::string(byTag ? "ETag " : "Last-Modified ") + shown(answered) + " instead of the If-Range sent";
  }
  return "";
}

}  // namespace vantrel
