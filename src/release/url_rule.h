// The URL rule: which URLs the launcher fetches, and how a URL is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

/// No error when `rawURL` may be fetched: it parses as a URL, its scheme is
/// "https" in any letter case, it names a host, and it has no user
/// information at all (not even an empty one). Otherwise
/// "refusing non-https URL: <rawURL>", the URL as given (password masked).
[[nodiscard]] Status validateURLScheme(std::string_view rawURL);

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
