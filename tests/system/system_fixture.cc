#include "system/system_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"
#include "support/files.h"

namespace vantrel::testing {

namespace {

std::vector<std::string> launcherArguments(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

SystemWorld::SystemWorld() {
  for (const char* sub : {"cache", "home", "tmp", "release", "certs"}) {
    if (!platformMkdirAll(dir_.at(sub), 0755)) throw std::runtime_error("cannot create test directories");
  }
  const std::string packed = std::string(VANTREL_TEST_BINARY_DIR) + "/release/";
  writeFile(archivePath(), readFile(packed + releaseAssetName));
  writeFile(releaseDir() + "/checksums.txt", readFile(packed + "checksums.txt"));
  ReleaseHost::Options options;
  options.root = releaseDir();
  options.certDir = dir_.at("certs");
  options.prefix = releasePathPrefix;
  host_ = std::make_unique<ReleaseHost>(options);
  proxy_ = std::make_unique<ConnectProxy>(host_->port());
}

SystemWorld::~SystemWorld() {
  // The host first: a tunnel the proxy relays ends only once the host's side
  // of it has, and a host that stalls a response would hold it open.
  host_->stop();
  proxy_->stop();
}

void SystemWorld::serveArchive(const std::string& bytes) {
  writeFile(archivePath(), bytes);
  serveManifest(sha256Hex(bytes) + "  " + releaseAssetName + "\n");
}

void SystemWorld::serveManifest(const std::string& text) { writeFile(releaseDir() + "/checksums.txt", text); }

void SystemWorld::seedCache(const std::string& program) {
  if (!platformMkdirAll(versionDir(), 0755)) throw std::runtime_error("cannot create the version directory");
  // A new file rather than the old one rewritten: the old one may be running
  // (a write would fail with ETXTBSY), and a new file takes the mode given.
  if (auto removed = platformUnlink(cachedBinary()); !removed && !removed.error().is(ENOENT)) {
    throw std::runtime_error(removed.error().message());
  }
  writeFile(cachedBinary(), readFile(program), 0755);
}

std::vector<std::string> SystemWorld::environment(const std::string& tmpdir,
                                                  const std::vector<std::string>& extra) const {
  // Nothing else: the runner's settings never reach the launcher, and an
  // entry of `extra` takes the place of the default of the same name.
  std::vector<std::string> entries = {
      "ZELK_CACHE_DIR=" + dir_.at("cache"),
      "HOME=" + dir_.at("home"),
      "TMPDIR=" + tmpdir,
      "HTTPS_PROXY=" + proxy_->url(),
      "SSL_CERT_FILE=" + host_->certificates().caFile,
  };
  entries.insert(entries.end(), extra.begin(), extra.end());
  return environmentWith(entries);
}

RunResult SystemWorld::launch(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  RunOptions options;
  options.environment = environment(tmpdir(), extra);
  return runProgram(launcherArguments(args), options);
}

std::vector<std::string> entriesOf(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  return names ? *names : std::vector<std::string>{};
}

pid_t startLauncher(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::string& outFile, const std::string& errFile) {
  return startProgram(launcherArguments(args), environment, outFile, errFile);
}

std::unique_ptr<PidNamespace> startLauncherAsPidOne(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& environment,
                                                    const std::string& outFile, const std::string& errFile) {
  // LeakSanitizer looks for a process's threads under /proc/<its PID>, which
  // in a PID namespace of its own names another process: its check at exit
  // fails there (and fails the launcher's candidate check with it).
  std::vector<std::string> entries = environment;
  if (VANTREL_TEST_SANITIZED) entries.push_back("ASAN_OPTIONS=detect_leaks=0");
  // Prepared before the fork: the process that runs the body then makes
  // only async-signal-safe calls, whatever the release host's threads hold.
  const ExecVectors exec(launcherArguments(args), entries);
  const std::string out = outFile.empty() ? "/dev/null" : outFile;
  const std::string err = errFile.empty() ? "/dev/null" : errFile;
  return std::make_unique<PidNamespace>([&] {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) return 126;
    ::close_range(3, ~0U, 0);
    ::execve(exec.path(), exec.argv(), exec.envp());
    return 127;
  });
}

pid_t startLauncherIn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                      const StartState& state) {
  // Everything the child needs is prepared here: after fork() in a process
  // with threads (the release host's) only async-signal-safe calls are made.
  const ExecVectors exec(launcherArguments(args), environment);
  const std::string out = state.outFile.empty() ? "/dev/null" : state.outFile;
  const std::string err = state.errFile.empty() ? "/dev/null" : state.errFile;
  const std::string in = state.terminal.empty() ? "/dev/null" : state.terminal;
  bool closed[3] = {false, false, false};
  for (int fd : state.closedDescriptors) closed[fd] = true;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : state.blockedSignals) sigaddset(&blocked, signal);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (state.terminal.empty()) {
      ::setpgid(0, 0);
    } else {
      ::setsid();  // a new session; the first terminal it opens becomes its own
    }
    const int streams[3] = {::open(in.c_str(), O_RDWR), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                            ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] < 0) ::_exit(126);
      ::dup2(streams[fd], fd);
    }
    ::close_range(3, ~0U, 0);
    for (int fd = 0; fd < 3; ++fd) {
      if (closed[fd]) ::close(fd);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : state.ignoredSignals) ::sigaction(signal, &ignore, nullptr);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    ::execve(exec.path(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  // Set from both sides, so that the group exists before either goes on.
  if (state.terminal.empty()) ::setpgid(pid, pid);
  return pid;
}

std::optional<int> waitEnded(pid_t pid, int64_t timeoutMs) {
  const int64_t deadline = platformMonotonicNs() + timeoutMs * 1000000;
  int status = 0;
  while (platformMonotonicNs() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    platformSleepNs(2000000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

bool eventually(const std::function<bool()>& ready, int64_t timeoutMs) {
  const int64_t deadline = platformMonotonicNs() + timeoutMs * 1000000;
  while (!ready()) {
    if (platformMonotonicNs() >= deadline) return false;
    platformSleepNs(2000000);
  }
  return true;
}

std::vector<std::string> reportedDescriptors(const std::string& report) {
  std::vector<std::string> fds;
  for (size_t at = report.find("\nfd "); at != std::string::npos; at = report.find("\nfd ", at + 1)) {
    fds.push_back(report.substr(at + 4, report.find('\n', at + 1) - at - 4));
  }
  return fds;
}

bool processGroupAlive(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

}  // namespace vantrel::testing
