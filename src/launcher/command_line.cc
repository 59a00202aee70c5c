#include "launcher/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cache/old_versions.h"
#include "cache/readiness.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/process_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "launcher/launcher_version.h"
#include "launcher/locations.h"
#include "launcher/mutation_entry.h"
#include "release/candidate.h"
#include "release/pipeline.h"
#include "vantrel/build_config.h"

namespace vantrel {

UpdateMethod builtUpdateMethod() {
  return std::string_view(build::kUpdateNotice) == "apt" ? UpdateMethod::apt : UpdateMethod::cmake;
}

std::string updateNotice(UpdateMethod method) {
  const std::string launcher = "vantrel: this launcher (" + launcherBuild() + ") is maintained through its ";
  switch (method) {
    case UpdateMethod::apt:
      return launcher +
             "Debian package, not by the native tool's update command. Update it by installing its latest package "
             "with the package manager: sudo apt-get update && sudo apt-get install --only-upgrade vantrel";
    case UpdateMethod::cmake: break;
  }
  return launcher +
         "CMake build, not by the native tool's update command. Update it by reinstalling its latest version from "
         "its source checkout: git pull --ff-only origin main && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && "
         "cmake --build build && cmake --install build --prefix \"$HOME/.local\"";
}

std::string runtimeMutationAction(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help" || arg == "--version") return "";
    if (arg == "update" || arg == "install" || arg == "uninstall") return arg;
    if (arg == "cli" || arg == "config" || arg == "hook-augment") return "";
    if (!arg.empty() && arg[0] == '-') continue;
    return "";
  }
  return "";
}

std::vector<std::string> nativeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> result = args;
  if (runtimeMutationAction(args) != "uninstall") return result;
  for (const std::string& arg : args) {
    if (arg == "--dir" || arg.starts_with("--dir=")) return result;
  }
  result.push_back("--dir");
  result.push_back(defaultManagedInstallDir());
  return result;
}

namespace {

// What the two steps hold open at most beyond what the launcher starts
// with. The check: the lock file with its owner record read beside it, or
// with the candidate check's start pipe. The download: libcurl's wake-up
// pair and the connection it keeps, beside the shared download's claim
// file, and the lock and its record during publication (or beside a
// resolver's pair while connecting). A step that ran out halfway would leave
// a lock, a transaction or a scratch directory behind, or take a failure of
// its own for a verdict on the release; under a limit this tight neither
// begins.
constexpr int kCheckDescriptors = 3;
constexpr int kDownloadDescriptors = 6;

}  // namespace

Result<bool> keepOldVersions() {
  const char* value = std::getenv(keepOldVersionsVariable);
  return parseSwitch(keepOldVersionsVariable, value != nullptr ? value : "");
}

void removeOldVersions(const std::string& binary) {
  const std::string versionDirectory = dirName(binary);
  for (const Error& failure :
       removeOldVersionDirectories(dirName(versionDirectory), baseName(versionDirectory), baseName(binary))) {
    platformWriteText(STDERR_FILENO, boundedLine("vantrel: warning: " + escapeNonPrintable(failure.message()) + "\n"));
  }
}

Result<std::string> ensureBinary() {
  // Settings that cannot be used fail the run before the package cache is
  // touched, whether or not a download would be needed.
  auto source = configuredReleaseSource();
  if (!source) return fail(std::move(source.error()));
  auto keep = keepOldVersions();
  if (!keep) return fail(std::move(keep.error()));
  if (auto room = platformRequireFreeDescriptors(kCheckDescriptors, "checking the cached release"); !room) {
    return fail(std::move(room.error()));
  }
  const std::string binary = binPath();
  VANTREL_TRACE_PHASE("readiness check");
  auto [ready, result] = runtimeSetReadyLocked(dirName(binary), baseName(binary), verifyCandidate);
  if (!result) return fail(std::move(result.error()));
  if (ready) return binary;
  // A check cut short by an interrupt says nothing about the set: nothing
  // is downloaded for it.
  if (interruptSignal() != 0) return fail(interruptedError());
  if (auto room = platformRequireFreeDescriptors(kDownloadDescriptors, "a download"); !room) {
    return fail(std::move(room.error()));
  }
  // A release is checked by running it in the scratch directory and then in
  // the cache; where either cannot run programs, a download could only end
  // in a check that cannot be made.
  for (const std::string& directory : {platformTemporaryDirectory(), dirName(binary)}) {
    if (platformOnNoexecFileSystem(directory)) {
      return fail("no release can run from " + escapeNonPrintable(directory) +
                  ": it is on a file system mounted noexec");
    }
  }
  // Publication has checked the published binary already; it is not checked
  // a second time here.
  if (auto downloaded = downloadFrom(binary, *source); !downloaded) return fail(std::move(downloaded.error()));
  // The pin has just moved (or the set was lost): the one moment a clean-up
  // costs nothing a warm start would pay for.
  if (*keep) {
    VANTREL_TRACE("old versions kept (" + std::string(keepOldVersionsVariable) + "=1)");
  } else {
    removeOldVersions(binary);
  }
  return binary;
}

Error execBinary(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  // The native tool starts with the dispositions and the mask the launcher
  // was given; an interrupt that has arrived ends the run here instead.
  platformRestoreSignalsForExec();
  if (traceEnabled()) {
    VANTREL_TRACE("hand-over: execve " + executable + " with " + std::to_string(args.size()) +
                  (args.size() == 1 ? " argument" : " arguments"));
    traceClosing();
  }
  Error failed = platformExec(executable, argv);
  // Still the launcher: its error line must not die of a closed pipe.
  platformSetUpWorkingState();
  return failed;
}

namespace {

// An interrupted run ends by its signal, so that the parent (a shell loop, a
// supervisor, `timeout`) sees what ended it. The error it unwound with is
// the interruption itself and tells the user nothing new; any other error
// (a mutation child's end) is still reported first.
int reportError(const Error& error) {
  traceClosing();
  if (interruptSignal() == 0 || !isInterruption(error)) {
    // Paths and names were escaped where they entered the message; text that
    // libraries hand over (a loader's or TLS library's words) was not, so the
    // line is escaped once more as a whole. Printable text passes unchanged,
    // escapes included, so nothing is escaped twice.
    platformWriteText(STDERR_FILENO, boundedLine("vantrel: " + escapeNonPrintable(error.message()) + "\n"));
  }
  if (interruptSignal() != 0) platformRaiseInterrupt();
  return 1;
}

}  // namespace

int runLauncher(const std::vector<std::string>& args) {
  VANTREL_TRACE("launcher " + launcherBuild());
  const std::string mutation = runtimeMutationAction(args);
  if (mutation == "update") {
    platformWriteText(STDERR_FILENO, updateNotice(builtUpdateMethod()) + "\n");
    return 2;
  }
  auto executable = ensureBinary();
  if (!executable) return reportError(executable.error());
  const std::vector<std::string> native = nativeArgs(args);
  if (mutation == "install" || mutation == "uninstall") {
    VANTREL_TRACE_PHASE(mutation);
    auto ran = execBinaryWithRuntimeLock(*executable, native);
    if (!ran) return reportError(ran.error());
    traceClosing();
    if (interruptSignal() != 0) platformRaiseInterrupt();
    return 0;
  }
  return reportError(execBinary(*executable, native));
}

}  // namespace vantrel
