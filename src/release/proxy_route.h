// Which way libcurl sends a request when a proxy is set: through the proxy,
// or directly because the host is in the exception list. libcurl 7.88 tells
// neither after a transfer that never connected nor before one, so its own
// rule is followed here, for the trace and for the cause of a failure.
#pragma once

#include <string_view>

namespace vantrel {

/// True when libcurl reaches `host` (a URL's host: a name, a dotted IPv4
/// address or a bracketed IPv6 one) directly for the exception list
/// `noProxy` (NO_PROXY's value), as libcurl reads it: "*" alone matches
/// every host; otherwise names separated by commas or blanks, each matching
/// itself and the names below it (a leading or trailing dot ignored, any
/// letter case), or for an address host, addresses with an optional
/// "/bits" prefix length.
bool noProxyMatches(std::string_view host, std::string_view noProxy);

}  // namespace vantrel
