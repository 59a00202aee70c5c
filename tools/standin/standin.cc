// A stand-in for the native tool "vantrel", for tests and the demo.
//
// It is not the launcher and not the real tool: it only behaves like the
// native tool as far as the launcher relies on it.
//   --version               prints a version line and exits 0
//   install --dir D         places the file D/vantrel-standin-installed
//   uninstall --dir D       removes that file again
//   anything else           prints its arguments, one per line, quoted
// For tests, environment variables add observations to every run except
// the "--version" check:
//   VANTREL_STANDIN_REPORT=F   writes PID, arguments, environment (hex),
//                              working directory, open descriptors and the
//                              umask to F
//   VANTREL_STANDIN_EXIT=N     exits with status N after doing its work
//   VANTREL_STANDIN_SLEEP_MS=N sleeps N ms before doing its work
//   VANTREL_STANDIN_PARENT_MAPS=F  during the "--version" check only: copies
//                              the memory map of the process that runs the
//                              check (the launcher) to F
//   VANTREL_STANDIN_SIGNALS=F  catches SIGINT, SIGTERM and SIGHUP; once one
//                              has come, waits a little for more, writes their
//                              numbers to F, one a line, and exits 128 + the
//                              first one's number
//   VANTREL_STANDIN_READY=F    creates F once the handlers of
//                              VANTREL_STANDIN_SIGNALS are installed and
//                              before the sleep, so that a test signals it
//                              only once it can catch the signal
//   VANTREL_STANDIN_VERSION_SLEEP_MS=N  during the "--version" check only:
//                              sleeps N ms first, when the program's path
//                              begins with VANTREL_STANDIN_VERSION_SLEEP_IN
//                              (or always when that is unset)
// The report also holds the signal mask and the ignored signals
// ("sigblk HEX", "sigign HEX", in the form of /proc/self/status) and the
// file-size limit it was handed ("fsize N" or "fsize unlimited"). However
// large the environment it lists, the report is written in full: the
// file-size limit is lifted to its hard limit for that write alone.
// Build-time variants (compile definitions) change what --version does:
//   STANDIN_VERSION_EXIT=N, STANDIN_VERSION_SLEEP_S=N, STANDIN_VERSION_NOISY.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#ifndef STANDIN_VERSION_EXIT
#define STANDIN_VERSION_EXIT 0
#endif
#ifndef STANDIN_VERSION_SLEEP_S
#define STANDIN_VERSION_SLEEP_S 0
#endif

extern char** environ;

namespace {

constexpr char kInstalledFile[] = "vantrel-standin-installed";

void writeWhole(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "vantrel stand-in: cannot write report %s: %s\n", path, strerror(errno));
    exit(70);
  }
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "vantrel stand-in: cannot write report %s: %s\n", path,
              n < 0 ? strerror(errno) : "nothing written");
      exit(70);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string hex(const char* text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    out += digits[*p >> 4];
    out += digits[*p & 15];
  }
  return out;
}

void writeReport(const char* path, int argc, char** argv) {
  std::string report = "pid " + std::to_string(getpid()) + "\n";
  for (int i = 0; i < argc; ++i) report += "arg " + hex(argv[i]) + "\n";
  for (char** e = environ; *e; ++e) report += "env " + hex(*e) + "\n";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) report += "cwd " + hex(cwd) + "\n";
  // Probed rather than listed from /proc, which a container may not mount.
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) report += "fd " + std::to_string(fd) + "\n";
  }
  const mode_t mask = umask(0);
  umask(mask);
  char maskLine[32];
  snprintf(maskLine, sizeof maskLine, "umask %04o\n", static_cast<unsigned>(mask));
  report += maskLine;
  // Read through the system calls rather than from /proc/self/status: under
  // an emulator that file shows the emulator's own signal state. The raw
  // calls also see the two real-time signals the C library keeps for itself.
  uint64_t blocked = 0, ignored = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &blocked, sizeof blocked);
  for (int signal = 1; signal <= 64; ++signal) {
    // The kernel's record starts with the handler on every processor.
    alignas(8) unsigned char action[64] = {};
    if (syscall(SYS_rt_sigaction, signal, nullptr, action, sizeof(uint64_t)) != 0) continue;
    void* handler;
    memcpy(&handler, action, sizeof handler);
    if (handler == reinterpret_cast<void*>(SIG_IGN)) ignored |= uint64_t{1} << (signal - 1);
  }
  char line[64];
  snprintf(line, sizeof line, "sigblk %016llx\nsigign %016llx\n", static_cast<unsigned long long>(blocked),
           static_cast<unsigned long long>(ignored));
  report += line;
  // The limit as handed, then out of the way of the report itself: its
  // size follows the environment, which no limit the test sets foresees.
  rlimit fileSize{};
  getrlimit(RLIMIT_FSIZE, &fileSize);
  report += fileSize.rlim_cur == RLIM_INFINITY ? std::string("fsize unlimited\n")
                                               : "fsize " + std::to_string(fileSize.rlim_cur) + "\n";
  const rlimit handed = fileSize;
  fileSize.rlim_cur = fileSize.rlim_max;
  setrlimit(RLIMIT_FSIZE, &fileSize);
  writeWhole(path, report);
  setrlimit(RLIMIT_FSIZE, &handed);
}

// Signals caught for VANTREL_STANDIN_SIGNALS, in the order they came.
volatile sig_atomic_t caughtSignals[16];
volatile sig_atomic_t caughtCount = 0;

void onSignal(int signal) {
  if (caughtCount < 16) caughtSignals[caughtCount] = signal;
  caughtCount = caughtCount + 1;
}

void catchSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void sleepMs(long ms) {
  // A caught signal cuts the sleep short; that is what a test waits for. The
  // signals are let in only inside ppoll, which unblocks them atomically, so
  // that one arriving just before the sleep ends it as well instead of
  // finding the process between its check and its sleep.
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  sigprocmask(SIG_BLOCK, &interrupts, &previous);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec + ms * 1000000LL;
  while (caughtCount == 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0) break;
    const timespec pause{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    ppoll(nullptr, 0, &pause, &previous);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

[[noreturn]] void reportCaughtSignals(const char* path) {
  // A second copy of the signal, if one is on its way, arrives meanwhile.
  timespec linger{0, 300 * 1000000};
  while (nanosleep(&linger, &linger) != 0 && errno == EINTR) {
  }
  std::string text;
  for (int i = 0; i < caughtCount && i < 16; ++i) text += std::to_string(caughtSignals[i]) + "\n";
  writeWhole(path, text);
  _exit(128 + caughtSignals[0]);
}

const char* targetDirectory(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) return argv[i + 1];
    if (strncmp(argv[i], "--dir=", 6) == 0) return argv[i] + 6;
  }
  return nullptr;
}

int makeDirectories(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial = path.substr(0, i);
      if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

int install(int argc, char** argv) {
  const char* dir = targetDirectory(argc, argv);
  if (dir == nullptr || *dir == '\0') {
    fprintf(stderr, "vantrel stand-in: install needs --dir DIRECTORY\n");
    return 2;
  }
  if (makeDirectories(dir) != 0) {
    fprintf(stderr, "vantrel stand-in: cannot create %s: %s\n", dir, strerror(errno));
    return 1;
  }
  const std::string file = std::string(dir) + "/" + kInstalledFile;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string content = std::string("installed by ") + argv[0] + "\n";
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fprintf(stderr, "vantrel stand-in: cannot write %s: %s\n", file.c_str(), strerror(errno));
    return 1;
  }
  close(fd);
  printf("vantrel stand-in: installed %s\n", file.c_str());
  return 0;
}

int uninstall(int argc, char** argv) {
  const char* dir = targetDirectory(argc, argv);
  if (dir == nullptr || *dir == '\0') {
    fprintf(stderr, "vantrel stand-in: uninstall needs --dir DIRECTORY\n");
    return 2;
  }
  const std::string file = std::string(dir) + "/" + kInstalledFile;
  if (unlink(file.c_str()) != 0 && errno != ENOENT) {
    fprintf(stderr, "vantrel stand-in: cannot remove %s: %s\n", file.c_str(), strerror(errno));
    return 1;
  }
  printf("vantrel stand-in: removed %s\n", file.c_str());
  return 0;
}

// The first argument that is not an option, as the launcher finds it.
const char* commandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
    if (strcmp(argv[i], "--dir") == 0) ++i;  // its value is not a command
  }
  return "";
}

int showArguments(int argc, char** argv) {
  printf("vantrel stand-in: started as %s with %d argument%s\n", argv[0], argc - 1, argc == 2 ? "" : "s");
  for (int i = 1; i < argc; ++i) printf("  [%d] \"%s\"\n", i, argv[i]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The launcher's candidate check runs "--version" with the same
  // environment; the test observations belong to the real run only.
  const bool versionCheck = argc == 2 && strcmp(argv[1], "--version") == 0;
  const char* signalReport = versionCheck ? nullptr : getenv("VANTREL_STANDIN_SIGNALS");
  if (signalReport) catchSignals();
  if (const char* ready = getenv("VANTREL_STANDIN_READY"); ready && !versionCheck) writeWhole(ready, "ready\n");
  if (const char* ms = getenv("VANTREL_STANDIN_SLEEP_MS"); ms && !versionCheck) sleepMs(atol(ms));
  if (const char* ms = getenv("VANTREL_STANDIN_VERSION_SLEEP_MS"); ms && versionCheck) {
    const char* within = getenv("VANTREL_STANDIN_VERSION_SLEEP_IN");
    if (!within || strncmp(argv[0], within, strlen(within)) == 0) sleepMs(atol(ms));
  }
  if (signalReport && caughtCount > 0) reportCaughtSignals(signalReport);
  if (const char* report = getenv("VANTREL_STANDIN_REPORT"); report && !versionCheck) writeReport(report, argc, argv);

  if (const char* maps = getenv("VANTREL_STANDIN_PARENT_MAPS"); maps && versionCheck) {
    const std::string source = "/proc/" + std::to_string(getppid()) + "/maps";
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(maps, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buffer[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) {
      if (write(out, buffer, static_cast<size_t>(n)) != n) break;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  int status;
  if (versionCheck) {
    if (STANDIN_VERSION_SLEEP_S > 0) sleep(STANDIN_VERSION_SLEEP_S);
#ifdef STANDIN_VERSION_NOISY
    printf("STANDIN-NOISY-STDOUT\n");
    fprintf(stderr, "STANDIN-NOISY-STDERR\n");
#endif
    printf("vantrel 0.8.1 (stand-in native tool)\n");
    status = STANDIN_VERSION_EXIT;
  } else if (strcmp(commandWord(argc, argv), "install") == 0) {
    status = install(argc, argv);
  } else if (strcmp(commandWord(argc, argv), "uninstall") == 0) {
    status = uninstall(argc, argv);
  } else {
    status = showArguments(argc, argv);
  }
  fflush(stdout);
  if (const char* exitCode = getenv("VANTREL_STANDIN_EXIT"); exitCode && !versionCheck) status = atoi(exitCode);
  return status;
}
