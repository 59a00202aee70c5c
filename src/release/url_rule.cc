#include "release/url_rule.h"

#include <optional>

#include "core/text.h"

namespace vantrel {
namespace {

// The parse follows the generic URI syntax the way common URL libraries read
// it: the scheme is lower-cased, the fragment and the query are cut off
// first, the authority runs from "//" to the next "/", and user information
// is whatever precedes the last "@" of the authority. A URL that does not
// parse is refused like any other, so the rule only has to be exact about
// what it accepts.

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class Component { path, fragment, host };

// Characters that may stand unescaped in a host (a registered name, an IP
// literal and a port).
bool hostCharacter(char c) {
  static constexpr std::string_view kPunctuation = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlpha(c) || isDigit(c) || (c != '\0' && kPunctuation.find(c) != std::string_view::npos);
}

// Percent escapes must be complete; a host may not escape ASCII other than
// "%25" (the zone separator of an IPv6 literal) and may hold only host
// characters besides bytes beyond ASCII.
bool validEscapes(std::string_view text, Component component) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      if (component == Component::host && text[i + 1] < '8' && text.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (component == Component::host && static_cast<unsigned char>(c) < 0x80 && !hostCharacter(c)) {
      return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kPunctuation = "-._:~!$&'()*+,;=%@";
  for (char c : userinfo) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (c == '\0' || kPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The host name without the port, or nothing when `host` does not parse.
std::optional<std::string_view> parseHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
    name = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
    name = host.substr(0, colon);
  }
  if (!validEscapes(host, Component::host)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1), Component::fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  URLParts parts;
  if (rest.starts_with(':')) return std::nullopt;  // missing scheme
  if (const size_t scheme = urlSchemeLength(rest); scheme > 0) {
    parts.scheme = asciiLower(rest.substr(0, scheme));
    rest = rest.substr(scheme + 1);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) rest = rest.substr(0, question);
  if (!rest.starts_with('/')) return parts;  // opaque ("https:host") or relative: no host either way
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
      parts.hasUserinfo = true;
      host = authority.substr(at + 1);
    }
    const auto name = parseHost(host);
    if (!name) return std::nullopt;
    parts.hostName = *name;
  }
  if (!validEscapes(rest, Component::path)) return std::nullopt;
  return parts;
}

size_t urlSchemeLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return i > 0 && c == ':' ? i : 0;
  }
  return 0;
}

bool fetchableURL(const URLParts& parts) {
  return parts.scheme == "https" && !parts.hostName.empty() && !parts.hasUserinfo;
}

Status validateURLScheme(std::string_view rawURL) {
  const auto parts = parseURL(rawURL);
  if (!parts || !fetchableURL(*parts)) {
    return fail("refusing non-https URL: " + escapeNonPrintable(maskURL(rawURL)));
  }
  return {};
}

std::string urlHostName(std::string_view url) {
  const auto parts = parseURL(url);
  return parts ? std::string(parts->hostName) : std::string();
}

std::string maskURL(std::string_view url) {
  // libcurl reads a scheme of these characters only when ":/" follows it
  // (it parses a transfer's URL guessing the scheme), then skips the
  // slashes; without one the authority begins at once.
  size_t start = 0;
  size_t scheme = 0;
  while (scheme < url.size() && (isAlpha(url[scheme]) || isDigit(url[scheme]) || url[scheme] == '+' ||
                                 url[scheme] == '-' || url[scheme] == '.')) {
    ++scheme;
  }
  if (scheme > 0 && url.substr(scheme).starts_with(":/")) {
    start = std::min(url.find_first_not_of('/', scheme + 1), url.size());
  }
  std::string shown(url.substr(0, start));
  std::string_view rest = url.substr(start);
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    shown += "***@";
    rest.remove_prefix(at + 1);
  }
  const size_t hash = rest.find('#');
  const size_t question = rest.find('?');
  if (question < hash) {
    shown += std::string(rest.substr(0, question)) + "?...";
  } else {
    shown += std::string(rest.substr(0, hash));
  }
  return cutText(shown, maxShownTextBytes);
}

}  // namespace vantrel
