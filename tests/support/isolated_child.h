// Forked children that see the file system as a user would: a directory on
// a read-only mount, or permission bits that bind because the child is not
// root. The child's body answers with text that the test checks afterwards,
// since assertions made inside a forked child reach no test report.
#pragma once

#include <functional>
#include <string>

namespace vantrel::testing {

struct IsolatedRun {
  bool ran = false;  // false: the child could not be set up; `reason` says why
  std::string reason;
  std::string answer;  // what the body returned
};

/// Runs `setUp` and then `body` in a forked child. `setUp` answers "" once
/// the child is as the test needs it, or why it cannot be (`ran` is then
/// false and `reason` holds that); an exception in either counts as a
/// refusal too.
IsolatedRun runIsolated(const std::function<std::string()>& setUp, const std::function<std::string()>& body);

/// Runs `body` in a forked child with a mount namespace of its own, in which
/// `directory` is bind-mounted read-only onto itself; the mount ends with
/// the child. Needs the privilege to mount (root with CAP_SYS_ADMIN); without
/// it, or when the mount does not turn out read-only, `ran` is false.
IsolatedRun runWithReadOnlyDirectory(const std::string& directory, const std::function<std::string()>& body);

/// Why a mount cannot be told from another at `directory` here (neither
/// statx nor a file handle gives a mount ID, as under some emulators), or
/// "" when it can. A same-file-system bind mount is then beyond telling.
std::string mountsCannotBeToldAt(const std::string& directory);

/// Runs `body` in a forked child that has dropped to uid and gid 65534.
/// Needs root; otherwise `ran` is false.
IsolatedRun runAsNobody(const std::function<std::string()>& body);

}  // namespace vantrel::testing
