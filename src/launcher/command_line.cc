#include "launcher/command_line.h"

#include <unistd.h>

#include <cstdio>

#include "cache/readiness.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/process_unix.h"
#include "launcher/locations.h"
#include "launcher/mutation_entry.h"
#include "release/candidate.h"
#include "release/pipeline.h"

namespace vantrel {

const char updateNotice[] =
    "vantrel: this launcher is maintained through its CMake build, not by the native tool's update command. "
    "Update it by reinstalling its latest version from its source checkout: git pull --ff-only origin main && "
    "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build && "
    "cmake --install build --prefix \"$HOME/.local\"";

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

Result<std::string> ensureBinary() {
  const std::string binary = binPath();
  auto [ready, result] = runtimeSetReadyLocked(dirName(binary), baseName(binary), verifyCandidate);
  if (!result) return fail(std::move(result.error()));
  if (ready) return binary;
  // A check cut short by an interrupt says nothing about the set: nothing
  // is downloaded for it.
  if (interruptSignal() != 0) return fail(interruptedError());
  // Publication has checked the published binary already; it is not checked
  // a second time here.
  if (auto downloaded = download(binary); !downloaded) return fail(std::move(downloaded.error()));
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
    const std::string line = "vantrel: " + error.message() + "\n";
    // One write, so that lines of concurrent launchers never interleave.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  if (interruptSignal() != 0) platformRaiseInterrupt();
  return 1;
}

}  // namespace

int runLauncher(const std::vector<std::string>& args) {
  const std::string mutation = runtimeMutationAction(args);
  if (mutation == "update") {
    const std::string line = std::string(updateNotice) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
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
