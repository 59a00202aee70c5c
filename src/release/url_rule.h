// The URL rule: which URLs the launcher fetches, and how a URL is shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

/// What the URL rule reads from a URL.
struct URLParts {
  std::string scheme;  // lower-cased; "" when the URL has none
  bool hasUserinfo = false;
  std::string_view hostName;  // a view into the URL parsed; "" when it names no host
};

/// The parts of `rawURL` when it parses as a URL (generic URI syntax: no
/// control characters, complete percent escapes, a host of host characters,
/// user information of its own characters).
std::optional<URLParts> parseURL(std::string_view rawURL);

/// True when a URL with these parts may be fetched: the "https" scheme, a
/// host, and no user information at all.
bool fetchableURL(const URLParts& parts);

/// No error when `rawURL` parses and is fetchableURL: its scheme is "https"
/// in any letter case, it names a host, and it has no user information at
/// all (not even an empty one). Otherwise
/// "refusing non-https URL: <rawURL>", the URL as given (password masked).
[[nodiscard]] Status validateURLScheme(std::string_view rawURL);

/// The host name of `url` as the URL rule reads it, without port or IPv6
/// brackets; "" when it has none or does not parse.
std::string urlHostName(std::string_view url);

/// `url` with the password of its user information, if any, replaced by
/// "xxxxx" ("https://user:xxxxx@host/"). Every message that shows a URL,
/// proxy URLs included, shows it through this.
std::string redactURL(std::string_view url);

/// `url` as the trace shows it: redactURL(url) with a query, which may
/// carry a signature ("?X-Amz-Signature=..."), shown as "?..." and whatever
/// follows it dropped.
std::string traceURL(std::string_view url);

/// The length of the scheme `text` begins with: a letter, then letters,
/// digits, "+", "-" or ".", up to the first ":". 0 when `text` does not
/// begin with a scheme and its colon.
size_t urlSchemeLength(std::string_view text);

}  // namespace vantrel
