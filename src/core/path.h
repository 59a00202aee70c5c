// Lexical path handling: joining with "/" and cleaning, like every part of the
// launcher expects. Nothing here touches the file system except absolutePath,
// which reads the working directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

/// The shortest path equivalent to `path` by purely lexical processing:
/// repeated separators collapse, "." elements go, ".." removes the element
/// before it (dropped right after the root, kept at the start of a relative
/// path), no trailing separator except for the root. "" cleans to ".".
std::string cleanPath(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; all elements
/// empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);

/// Everything but the last element, cleaned ("." for a bare name).
std::string dirName(std::string_view path);

/// The last element after trailing separators are removed ("/" for the root,
/// "." for an empty path).
std::string baseName(std::string_view path);

bool isAbsolutePath(std::string_view path);

/// `path` made absolute against the working directory and cleaned.
Result<std::string> absolutePath(std::string_view path);

}  // namespace vantrel
