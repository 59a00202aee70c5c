// Runs arbitrary text through the URL rule and through the resolution of
// redirect targets, and judges what the rule lets through by libcurl's own
// reading of the URL, the one that decides where a request really goes (the
// flags are those libcurl uses for a transfer's URL).
//
// The input is lines: the first is the URL of the first request if the rule
// accepts it (else a fixed HTTPS URL is), and each further line is the
// Location of a redirect, resolved against the URL before it, as long as the
// rule accepts the targets. Properties:
//   - a URL the rule accepts is, to libcurl, an "https" URL with a host and
//     without user name, password or login options;
//   - a refusal reads "refusing non-https URL: " and the URL masked; where
//     libcurl reads a user name or a password, the masked form shows it the
//     user "***" and no password, the same host, no query but "..." and no
//     fragment, and masking twice changes nothing more;
//   - a resolved redirect target holds no C0 control character, which
//     would break the error line that shows it. (libcurl decodes percent
//     escapes in a host name and refuses C0 controls there, but lets DEL, C1
//     controls and bytes that are not UTF-8 through; the error line has to
//     escape those.)
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.h"
#include "core/text.h"
#include "release/curl_api.h"
#include "release/https_client.h"

using vantrel::fuzzing::require;

namespace {

const vantrel::CurlApi& curl() {
  static const vantrel::CurlApi* api = [] {
    auto loaded = vantrel::curlApi();
    require(loaded.has_value());
    return *loaded;
  }();
  return *api;
}

// A URL as libcurl reads it for a transfer.
struct CurlReading {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> options;
  std::string host;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl().urlGet(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value = text;
  curl().free(text);
  return value;
}

std::optional<CurlReading> readWithCurl(const std::string& url) {
  CURLU* handle = curl().urlNew();
  require(handle != nullptr);
  std::optional<CurlReading> reading;
  if (curl().urlSet(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    reading = CurlReading{part(handle, CURLUPART_SCHEME).value_or(""),
                          part(handle, CURLUPART_USER),
                          part(handle, CURLUPART_PASSWORD),
                          part(handle, CURLUPART_OPTIONS),
                          part(handle, CURLUPART_HOST).value_or(""),
                          part(handle, CURLUPART_QUERY),
                          part(handle, CURLUPART_FRAGMENT)};
  }
  curl().urlCleanup(handle);
  return reading;
}

// Applies the rule to `url` and checks the verdict; true when accepted.
bool judge(const std::string& url) {
  const auto verdict = vantrel::validateURLScheme(url);
  const std::string masked = vantrel::maskURL(url);
  require(vantrel::maskURL(masked) == masked);
  if (url.find('\0') != std::string::npos) {
    // libcurl reads a URL up to its first NUL byte: no such URL may pass.
    require(!verdict);
  } else if (const auto reading = readWithCurl(url); reading) {
    if (verdict) {
      require(reading->scheme == "https" && !reading->host.empty());
      require(!reading->user && !reading->password && !reading->options);
    }
    // A masked form may no longer read as a URL (libcurl refuses "file:/"
    // but reads "file:/#"; a cut one ends in the mark); one that does shows
    // nothing of the user information, the query or the fragment.
    const bool cut = masked.ends_with(vantrel::kCutMark);
    if (const auto shown = readWithCurl(masked); shown) {
      require(!shown->password && !shown->fragment && (!shown->query || *shown->query == "..."));
      if (reading->user || reading->password) require(shown->user == "***" && (cut || shown->host == reading->host));
      if (!reading->user && !reading->password) require(!shown->user);
    }
  }
  // The URL comes from outside (a redirect's Location): the message shows it
  // masked and escaped, so that it cannot break the error line.
  if (!verdict) require(verdict.error().message() == "refusing non-https URL: " + vantrel::escapeNonPrintable(masked));
  return verdict.has_value();
}

bool withoutC0Controls(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::vector<std::string> lines(std::string_view input) {
  std::vector<std::string> result;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    result.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = lines(std::string_view(reinterpret_cast<const char*>(data), size));
  size_t next = 0;
  std::string current = "https://release.example/owner/repo/releases/download/v1/asset.tar.gz?x=1#top";
  if (judge(parts[0])) current = parts[next++];
  // At most as many redirects as a fetch follows.
  for (int hop = 0; hop <= vantrel::maxRedirects && next < parts.size(); ++hop) {
    const std::string& location = parts[next++];
    judge(location);
    const std::string target = vantrel::resolveLocation(curl(), current, location);
    if (target.empty()) continue;
    require(withoutC0Controls(target));
    if (!judge(target)) break;
    current = target;
  }
  return 0;
}
