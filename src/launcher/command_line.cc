#include "launcher/command_line.h"

#include <unistd.h>

#include <cstdio>

#include "cache/readiness.h"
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
  // A release source setting that cannot be used fails the run before the
  // package cache is touched, whether or not a download would be needed.
  auto source = configuredReleaseSource();
  if (!source) return fail(std::move(source.error()));
  const std::string binary = binPath();
  auto [ready, result] = runtimeSetReadyLocked(dirName(binary), baseName(binary), verifyCandidate);
  if (!result) return fail(std::move(result.error()));
  if (ready) return binary;
  // Publication has checked the published binary already; it is not checked
  // a second time here.
  if (auto downloaded = downloadFrom(binary, *source); !downloaded) return fail(std::move(downloaded.error()));
  return binary;
}

Error execBinary(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  return platformExec(executable, argv);
}

namespace {

int reportError(const Error& error) {
  const std::string line = "vantrel: " + error.message() + "\n";
  // One write, so that lines of concurrent launchers never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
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
    return 0;
  }
  return reportError(execBinary(*executable, native));
}

}  // namespace vantrel
