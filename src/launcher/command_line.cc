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
#include "launcher/locations.h"
#include "launcher/mutation_entry.h"
#include "release/candidate.h"
#include "release/pipeline.h"
#include "vantrel/build_config.h"

namespace vantrel {

UpdateMethod builtUpdateMethod() {
  return std::string_view(build::kUpdateNotice) == "apt" ? UpdateMethod::apt : UpdateMethod::cmake;
}

std::string_view updateNotice(UpdateMethod method) {
  switch (method) {
    case UpdateMethod::apt:
      return "vantrel: this launcher is maintained through its Debian package, not by the native tool's update "
             "command. Update it by installing its latest package with the package manager: sudo apt-get update && "
             "sudo apt-get install --only-upgrade vantrel";
    case UpdateMethod::cmake: break;
  }
  return "vantrel: this launcher is maintained through its CMake build, not by the native tool's update command. "
         "Update it by reinstalling its latest version from its source checkout: git pull --ff-only origin main && "
         "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build && "
         "cmake --install build --prefix \"$HOME/.local\"";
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

Result<bool> keepOldVersions() {
  const char* value = std::getenv(keepOldVersionsVariable);
  return parseSwitch(keepOldVersionsVariable, value != nullptr ? value : "");
}

void removeOldVersions(const std::string& binary) {
  const std::string versionDirectory = dirName(binary);
  for (const Error& failure :
       removeOldVersionDirectories(dirName(versionDirectory), baseName(versionDirectory), baseName(binary))) {
    platformWriteText(STDERR_FILENO, "vantrel: warning: " + escapeNonPrintable(failure.message()) + "\n");
  }
}

Result<std::string> ensureBinary() {
  // Settings that cannot be used fail the run before the package cache is
  // touched, whether or not a download would be needed.
  auto source = configuredReleaseSource();
  if (!source) return fail(std::move(source.error()));
  auto keep = keepOldVersions();
  if (!keep) return fail(std::move(keep.error()));
  const std::string binary = binPath();
  auto [ready, result] = runtimeSetReadyLocked(dirName(binary), baseName(binary), verifyCandidate);
  if (!result) return fail(std::move(result.error()));
  if (ready) return binary;
  // A check cut short by an interrupt says nothing about the set: nothing
  // is downloaded for it.
  if (interruptSignal() != 0) return fail(interruptedError());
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
  return platformExec(executable, argv);
}

namespace {

// An interrupted run ends by its signal, so that the parent (a shell loop, a
// supervisor, `timeout`) sees what ended it. The error it unwound with is
// the interruption itself and tells the user nothing new; any other error
// (a mutation child's end) is still reported first.
int reportError(const Error& error) {
  if (interruptSignal() == 0 || !isInterruption(error)) {
    // Paths and names were escaped where they entered the message; text that
    // libraries hand over (a loader's or TLS library's words) was not, so the
    // line is escaped once more as a whole. Printable text passes unchanged,
    // escapes included, so nothing is escaped twice.
    platformWriteText(STDERR_FILENO, "vantrel: " + escapeNonPrintable(error.message()) + "\n");
  }
  if (interruptSignal() != 0) platformRaiseInterrupt();
  return 1;
}

}  // namespace

int runLauncher(const std::vector<std::string>& args) {
  const std::string mutation = runtimeMutationAction(args);
  if (mutation == "update") {
    platformWriteText(STDERR_FILENO, std::string(updateNotice(builtUpdateMethod())) + "\n");
    return 2;
  }
  auto executable = ensureBinary();
  if (!executable) return reportError(executable.error());
  const std::vector<std::string> native = nativeArgs(args);
  if (mutation == "install" || mutation == "uninstall") {
    auto ran = execBinaryWithRuntimeLock(*executable, native);
    if (!ran) return reportError(ran.error());
    if (interruptSignal() != 0) platformRaiseInterrupt();
    return 0;
  }
  return reportError(execBinary(*executable, native));
}

}  // namespace vantrel
