// The release mirror, VANTREL_RELEASE_MIRROR: where the release's two files
// come from when the release host cannot be reached. Either an HTTPS base URL
// (a corporate mirror, fetched under every rule of the release host), or a
// local directory holding the two files (an air-gapped machine, read from
// disk without any network).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

inline constexpr char releaseMirrorVariable[] = "VANTREL_RELEASE_MIRROR";

struct ReleaseMirror {
  enum class Kind { none, https, directory };
  Kind kind = Kind::none;
  /// The base URL without a trailing "/", or the directory's absolute path
  /// as given, without trailing "/" (not cleaned: the kernel resolves its
  /// "." and ".." elements, through symbolic links).
  std::string base;
};

/// Reads a value of VANTREL_RELEASE_MIRROR. "" is no mirror; an https URL
/// (any letter case of the scheme) with a host and no user information,
/// query or fragment is a base URL; a path that begins with "/" is a local
/// directory. Every other value fails with
/// `"invalid VANTREL_RELEASE_MIRROR: " + why + ": " + quote(maskURL(value))`.
[[nodiscard]] Result<ReleaseMirror> parseReleaseMirror(std::string_view value);

/// parseReleaseMirror of the environment's value; unset counts as "".
[[nodiscard]] Result<ReleaseMirror> releaseMirrorFromEnvironment();

/// Where the mirror keeps the release file `name`: BASE + "/" + `name`, or
/// the file `name` in the directory. Only for a mirror that is set.
std::string releaseMirrorLocation(const ReleaseMirror& mirror, const std::string& name);

}  // namespace vantrel
