// vantrel-hostile-state: sets up a hostile process state, then execs a
// program in it (the same process: its PID is the wrapper's).
//
//   vantrel-hostile-state [OPTION...] -- PROGRAM [ARG...]
//
//   --rlimit NAME=N    soft limit N for RLIMIT_NAME (NOFILE, FSIZE, NPROC, AS)
//   --ignore N         signal N ignored
//   --umask OCTAL      the umask
//   --deny NAME        system call NAME (getrandom) fails with ENOSYS, by a
//                      seccomp filter
//   --no-proc          a private mount namespace with an empty /proc
//   --noexec DIR       in the private mount namespace, DIR mounted noexec
//   --nobody           uid and gid 65534 (after the mounts)
//   --broken-stderr    standard error is a pipe whose reader has gone
//
// Every other signal has its default action. Mounts need root. A failure to set something up exits 125 with a line on
// standard error that begins "hostile-state: ", so that a test can tell it
// from the program's own outcome.
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void setupFailed(const std::string& what) {
  fprintf(stderr, "hostile-state: %s: %s\n", what.c_str(), strerror(errno));
  exit(125);
}

int limitNamed(const std::string& name) {
  if (name == "NOFILE") return RLIMIT_NOFILE;
  if (name == "FSIZE") return RLIMIT_FSIZE;
  if (name == "NPROC") return RLIMIT_NPROC;
  if (name == "AS") return RLIMIT_AS;
  errno = EINVAL;
  setupFailed("unknown limit " + name);
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

long syscallNamed(const std::string& name) {
  if (name == "getrandom") return SYS_getrandom;
  errno = EINVAL;
  setupFailed("unknown system call " + name);
}

// A classic BPF filter: the listed calls fail with ENOSYS, as on a kernel or
// a profile that predates them; every other call is allowed.
void denySystemCalls(const std::vector<long>& calls) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) setupFailed("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) setupFailed("seccomp");
}

void privateMounts() {
  if (unshare(CLONE_NEWNS) != 0) setupFailed("unshare mount namespace");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) setupFailed("private mounts");
}

}  // namespace

int main(int argc, char** argv) {
  // A test runner may hand its children signals ignored; only what is
  // asked for below is.
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  std::vector<long> denied;
  std::vector<std::string> limits;
  bool noProc = false;
  bool nobody = false;
  bool brokenStderr = false;
  std::vector<std::string> noexec;
  int at = 1;
  for (; at < argc && strcmp(argv[at], "--") != 0; ++at) {
    const std::string option = argv[at];
    const char* value = at + 1 < argc ? argv[at + 1] : "";
    if (option == "--rlimit") {
      limits.emplace_back(value);
      ++at;
    } else if (option == "--ignore") {
      if (signal(atoi(value), SIG_IGN) == SIG_ERR) setupFailed(std::string("ignore ") + value);
      ++at;
    } else if (option == "--umask") {
      umask(static_cast<mode_t>(strtol(value, nullptr, 8)));
      ++at;
    } else if (option == "--deny") {
      denied.push_back(syscallNamed(value));
      ++at;
    } else if (option == "--no-proc") {
      noProc = true;
    } else if (option == "--noexec") {
      noexec.emplace_back(value);
      ++at;
    } else if (option == "--nobody") {
      nobody = true;
    } else if (option == "--broken-stderr") {
      brokenStderr = true;
    } else {
      errno = EINVAL;
      setupFailed("unknown option " + option);
    }
  }
  if (at + 1 >= argc) {
    errno = EINVAL;
    setupFailed("no program after --");
  }
  if (noProc || !noexec.empty()) privateMounts();
  if (noProc && mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
    setupFailed("hide /proc");
  }
  for (const std::string& dir : noexec) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) setupFailed("bind " + dir);
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOEXEC, nullptr) != 0) {
      setupFailed("noexec " + dir);
    }
  }
  if (nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    setupFailed("drop to uid 65534");
  }
  // After the change of user: a process limit in force at setuid would make
  // the exec below fail whenever another process of uid 65534 runs.
  for (const std::string& setting : limits) {
    const size_t equals = setting.find('=');
    rlimit limit;
    const int resource = limitNamed(setting.substr(0, equals));
    if (getrlimit(resource, &limit) != 0) setupFailed("getrlimit");
    limit.rlim_cur = std::strtoull(setting.c_str() + equals + 1, nullptr, 10);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    if (setrlimit(resource, &limit) != 0) setupFailed("setrlimit " + setting);
  }
  if (brokenStderr) {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0) setupFailed("pipe");
    close(fds[0]);
    close(fds[1]);
  }
  if (!denied.empty()) denySystemCalls(denied);
  execv(argv[at + 1], argv + at + 1);
  setupFailed(std::string("exec ") + argv[at + 1]);
}
