// A complete world for the installed launcher: a private package cache,
// home and temporary directory, the local release host serving the stand-in
// native tool's release, and the CONNECT proxy through which the launcher,
// built for its real release host, reaches the local one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/https/connect_proxy.h"
#include "support/https/release_host.h"
#include "support/pid_namespace.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

inline constexpr char releaseAssetName[] = "vantrel-linux-" VANTREL_TEST_PROCESSOR_WORD "-portable.tar.gz";
inline constexpr char releasePathPrefix[] = "/Brevicor/vantrel/releases/download/v0.8.1";

class SystemWorld {
 public:
  SystemWorld();
  ~SystemWorld();

  const ScopedTempDir& dir() const { return dir_; }
  ReleaseHost& host() { return *host_; }
  ConnectProxy& proxy() { return *proxy_; }
  std::string versionDir() const { return dir_.at("cache/0.8.1"); }
  std::string cachedBinary() const { return versionDir() + "/vantrel"; }
  /// The release directory the host serves (a copy of the packed release).
  std::string releaseDir() const { return dir_.at("release"); }
  std::string archivePath() const { return releaseDir() + "/" + releaseAssetName; }
  /// The URL path of a release file on the host.
  static std::string releasePath(const std::string& file) { return std::string(releasePathPrefix) + "/" + file; }

  /// Replaces the served archive and rewrites the manifest to match it.
  void serveArchive(const std::string& bytes);
  /// Replaces the served manifest only.
  void serveManifest(const std::string& text);
  /// Puts `program` into the cache as the cached binary.
  void seedCache(const std::string& program);

  /// The launcher's environment: cache, home and the given temporary
  /// directory, the proxy and the host's certificate authority; an entry of
  /// `extra` replaces the one of the same name.
  std::vector<std::string> environment(const std::string& tmpdir, const std::vector<std::string>& extra = {}) const;
  /// Runs the installed launcher with `args` and a private temporary directory.
  RunResult launch(const std::vector<std::string>& args, const std::vector<std::string>& extra = {});
  /// The default temporary directory of launch().
  std::string tmpdir() const { return dir_.at("tmp"); }

 private:
  ScopedTempDir dir_;
  std::unique_ptr<ReleaseHost> host_;
  std::unique_ptr<ConnectProxy> proxy_;
};

/// Names in `directory` (empty when it does not exist).
std::vector<std::string> entriesOf(const std::string& directory);

/// Starts the installed launcher without waiting; standard output and error
/// go to the given files.
pid_t startLauncher(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::string& outFile, const std::string& errFile);

/// Starts the installed launcher as PID 1 of a PID namespace of its own, as
/// a container's entry point, without waiting; standard output and error go
/// to the given files. Check started() (and skipReason()) on the result.
std::unique_ptr<PidNamespace> startLauncherAsPidOne(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& environment,
                                                    const std::string& outFile, const std::string& errFile);

/// How a user's shell, script or supervisor hands the launcher its process.
struct StartState {
  /// Ignored at start; every other signal has its default action (a test
  /// runner may hand its own children SIGINT ignored: that is undone).
  std::vector<int> ignoredSignals;
  /// Blocked at start; every other signal is unblocked.
  std::vector<int> blockedSignals;
  /// Standard descriptors closed before exec.
  std::vector<int> closedDescriptors;
  /// The slave side of a pseudo-terminal: the launcher's session gets it as
  /// its controlling terminal and standard input (its own process group is
  /// then the terminal's foreground group). Empty: standard input is the
  /// null device.
  std::string terminal;
  std::string outFile;  // standard output (the null device when empty)
  std::string errFile;  // standard error (the null device when empty)
};

/// Starts the installed launcher as the leader of a process group of its
/// own (so that the group holds the launcher and whatever it starts), in the
/// given state, without waiting. Nothing else of the test crosses.
pid_t startLauncherIn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                      const StartState& state);

/// Waits up to `timeoutMs` for `pid` to end; its wait status, or nothing
/// when it has not ended (it is then killed and reaped).
std::optional<int> waitEnded(pid_t pid, int64_t timeoutMs);

/// Polls `ready` every 2 ms for up to `timeoutMs`; true once it held.
bool eventually(const std::function<bool()>& ready, int64_t timeoutMs = 20000);

/// The descriptors that the stand-in's report lists ("fd N" lines), in
/// order.
std::vector<std::string> reportedDescriptors(const std::string& report);

/// True while some process is in process group `group`.
bool processGroupAlive(pid_t group);

}  // namespace vantrel::testing
