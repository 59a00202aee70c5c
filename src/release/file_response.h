// A release file read from a local directory instead of fetched: it goes
// through the same response readers as a fetched one, so that it meets the
// same size limits and checks.
#pragma once

#include <string>

#include "core/error.h"
#include "release/https_client.h"

namespace vantrel {

/// Feeds the file at `path` to `reader` as the body of a status 200 response
/// that declares the file's size. File-system errors come back unchanged
/// ("open <path>: No such file or directory"), anything but a regular file
/// fails with "<path> is not a regular file", and errors from `reader` come
/// back unchanged. No network is involved.
[[nodiscard]] Status readFileAsResponse(const std::string& path, ResponseReader& reader);

}  // namespace vantrel
