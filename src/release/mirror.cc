#include "release/mirror.h"

#include <cstdlib>

#include "core/platform_unix.h"
#include "core/text.h"
#include "release/url_rule.h"

namespace vantrel {
namespace {

Error invalidMirror(const std::string& why, std::string_view value) {
  return Error("invalid " + std::string(releaseMirrorVariable) + ": " + why + ": " + quote(maskURL(value)));
}

// The scheme of `value` in lower case; "" when it begins with none.
std::string schemeOf(std::string_view value) { return asciiLower(value.substr(0, urlSchemeLength(value))); }

}  // namespace

Result<ReleaseMirror> parseReleaseMirror(std::string_view value) {
  if (value.empty()) return ReleaseMirror{};
  if (value.starts_with('/')) {
    // Not cleaned: ".." after a symbolic link leads where the kernel takes
    // it, the link's target's parent, which a lexical clean-up would miss.
    std::string directory(value);
    while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
    return ReleaseMirror{ReleaseMirror::Kind::directory, directory};
  }
  const std::string scheme = schemeOf(value);
  if (scheme == "http") return fail(invalidMirror("plain http is not allowed, use https", value));
  if (scheme != "https") return fail(invalidMirror("neither an https URL nor an absolute directory path", value));
  // The file names are appended to the base; a query or a fragment would
  // swallow them, and credentials would travel to every hop.
  if (value.find('#') != std::string_view::npos) return fail(invalidMirror("a fragment is not allowed", value));
  if (value.find('?') != std::string_view::npos) return fail(invalidMirror("a query is not allowed", value));
  const auto parts = parseURL(value);
  if (parts && parts->hasUserinfo) return fail(invalidMirror("a user name or password is not allowed", value));
  if (!parts || !fetchableURL(*parts)) return fail(invalidMirror("not a valid https URL with a host", value));
  std::string base(value);
  if (base.ends_with('/')) base.pop_back();
  return ReleaseMirror{ReleaseMirror::Kind::https, base};
}

Result<ReleaseMirror> releaseMirrorFromEnvironment() {
  const char* value = platformSetting(releaseMirrorVariable);
  return parseReleaseMirror(value != nullptr ? value : "");
}

std::string releaseMirrorLocation(const ReleaseMirror& mirror, const std::string& name) {
  if (mirror.kind == ReleaseMirror::Kind::directory) return (mirror.base == "/" ? "" : mirror.base) + "/" + name;
  return mirror.base + "/" + name;
}

}  // namespace vantrel
