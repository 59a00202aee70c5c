/*
 * Reduces path strings to one normal form by splitting them at "/" and rebuilding them from the
 * elements that remain. Joining, taking the parent and making absolute all finish in cleanPath,
 * while baseName only trims and cuts. As ".." is resolved by text alone, the result can name
 * another file when the element before it is a symbolic link.
 */
#include "core/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingDotDots = 0;  // ".." kept at the start of a relative path
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only an ordinary element may be popped, never a kept "..": "../a/../.." drops "a", then
      // keeps the second "..", giving "../..".
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  // A later element with a leading slash does not restart the path: "a" and "/b" give "a/b".
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined += '/';
    joined.append(element);
    any = true;
  }
  if (!any) return "";
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" gives "/" and not "."; "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolutePath(path)) return cleanPath(path);
  std::string cwd(256, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return failErrno("getcwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the unused zero bytes off the buffer, which would otherwise end up inside the joined
  // path.
  cwd.resize(cwd.find('\0'));
  return joinPath({cwd, path});
}

}  // namespace vantrel
