// The launcher's entry point: the scan for the native tool's command word,
// the arguments for the native tool, and the hand-over by execve.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

/// How this launcher is updated, which follows how it was installed: from
/// its source checkout with CMake, or as a Debian package with apt.
enum class UpdateMethod { cmake, apt };

/// The method this launcher was built for (the VANTREL_UPDATE_NOTICE build
/// setting: "cmake" or "apt").
UpdateMethod builtUpdateMethod();

/// The update notice for `method`: one line, without its newline.
std::string updateNotice(UpdateMethod method);

/// The command word: "update", "install", "uninstall", or "" for none.
std::string runtimeMutationAction(const std::vector<std::string>& args);

/// The argument list for the native tool: `uninstall` without any "--dir"
/// gets "--dir" and the default managed install directory appended.
std::vector<std::string> nativeArgs(const std::vector<std::string>& args);

inline constexpr char keepOldVersionsVariable[] = "VANTREL_KEEP_OLD_VERSIONS";

/// VANTREL_KEEP_OLD_VERSIONS by parseSwitch; unset counts as "".
[[nodiscard]] Result<bool> keepOldVersions();

/// Removes the old version directories beside the version directory of
/// `binary` (removeOldVersionDirectories) and writes one warning line for
/// each that could not be removed.
void removeOldVersions(const std::string& binary);

/// The path of a ready cached binary, downloading the release when needed;
/// after a download, old version directories go unless VANTREL_KEEP_OLD_VERSIONS
/// keeps them.
[[nodiscard]] Result<std::string> ensureBinary();

/// Replaces the process with `executable` (argument 0 the full path) and the
/// environment unchanged; returns only the system's error.
Error execBinary(const std::string& executable, const std::vector<std::string>& args);

/// The whole run for the argument list (argument 0 excluded); returns the
/// launcher's exit status when the process was not replaced.
int runLauncher(const std::vector<std::string>& args);

}  // namespace vantrel
