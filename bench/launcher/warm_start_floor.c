/* The floor of a warm start: a plain C program that makes exactly the system
 * calls a warm start of the launcher needs, and nothing else, so that the
 * launcher's own warm start can be measured against it.
 *   warm_start_floor VERSION_DIR [ARGS...]
 * It takes the runtime-set lock of VERSION_DIR (claim, record write + fsync,
 * link, proof of holding), refreshes the lease twice (the readiness check's
 * and reconciliation's, each an in-place rewrite + fsync between two proofs),
 * lists the directory for backup transactions, runs "VERSION_DIR/vantrel
 * --version" as the candidate check, releases the lock by rename and hands
 * over to "VERSION_DIR/vantrel ARGS..." with execve. A busy lock is an error:
 * the floor is measured one launch at a time. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static char lockPath[4096], claimPath[4160], releasedPath[4160], binary[4096];
static char token[33];

static _Noreturn void die(const char* what) {
  fprintf(stderr, "warm_start_floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

static long long wallMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The record, one write of the whole line at offset 0, the file cut only
 * when its size differs, then fsync. */
static void writeRecord(int fd) {
  char line[160];
  const int n = snprintf(line, sizeof line, "{\"pid\":%d,\"token\":\"%s\",\"lease_expires_ms\":%lld}\n", (int)getpid(),
                         token, wallMs() + 300000);
  if (pwrite(fd, line, (size_t)n, 0) != n) die("pwrite");
  struct stat st;
  if (fstat(fd, &st) != 0) die("fstat");
  if (st.st_size != n && ftruncate(fd, n) != 0) die("ftruncate");
  if (fsync(fd) != 0) die("fsync");
}

/* The owner record read back: lstat of the lock object and of the owner
 * path, open, read to the end, close, then the check of pid and token. */
static int ownRecord(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char bytes[512];
  size_t size = 0;
  for (;;) {
    const ssize_t n = read(fd, bytes + size, sizeof bytes - 1 - size);
    if (n < 0) die("read");
    if (n == 0) break;
    size += (size_t)n;
  }
  if (close(fd) != 0) return 0;
  bytes[size] = '\0';
  char expected[64];
  snprintf(expected, sizeof expected, "{\"pid\":%d,\"token\":\"%s\",", (int)getpid(), token);
  return strncmp(bytes, expected, strlen(expected)) == 0;
}

static int sameObject(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino && (a->st_mode & S_IFMT) == (b->st_mode & S_IFMT);
}

/* The proof of holding: descriptor and name are one object, the record is ours. */
static void assertOwner(int fd, struct stat* held) {
  struct stat path;
  if (fstat(fd, held) != 0 || lstat(lockPath, &path) != 0 || !sameObject(held, &path) || !ownRecord(lockPath)) {
    errno = EBUSY;
    die("ownership changed");
  }
}

static void candidateCheck(void) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {binary, "--version", NULL};
  pid_t pid;
  errno = posix_spawn(&pid, binary, &actions, NULL, argv, environ);
  if (errno != 0) die("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  /* The check has a deadline: wait on a pidfd with a timeout. */
  const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) die("pidfd_open");
  struct pollfd entry = {pidfd, POLLIN, 0};
  if (poll(&entry, 1, 15000) != 1) die("poll");
  close(pidfd);
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("candidate check");
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: warm_start_floor VERSION_DIR [ARGS...]\n");
    return 2;
  }
  const char* dir = argv[1];
  struct stat st;
  if (stat(dir, &st) != 0 || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) die("version directory");
  snprintf(lockPath, sizeof lockPath, "%s/.vantrel-runtime.lock", dir);
  snprintf(binary, sizeof binary, "%s/vantrel", dir);

  unsigned char random[16];
  if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) die("getrandom");
  for (int i = 0; i < 16; ++i) snprintf(token + 2 * i, 3, "%02x", random[i]);
  snprintf(claimPath, sizeof claimPath, "%s.claim-%s", lockPath, token);
  snprintf(releasedPath, sizeof releasedPath, "%s.released-%s", lockPath, token);

  /* Acquire: the claim is complete and synced before it is linked. */
  int claim = open(claimPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (claim < 0) die("open claim");
  writeRecord(claim);
  struct stat claimed, claimName;
  if (fstat(claim, &claimed) != 0 || lstat(claimPath, &claimName) != 0 || !sameObject(&claimed, &claimName)) {
    die("claim identity");
  }
  if (close(claim) != 0) die("close claim");
  if (link(claimPath, lockPath) != 0) die("link (the floor does not wait for a busy lock)");
  if (unlink(claimPath) != 0) die("unlink claim");
  const int lock = open(lockPath, O_RDWR | O_CLOEXEC);
  if (lock < 0) die("open lock");
  struct stat held;
  assertOwner(lock, &held);
  if (!sameObject(&claimed, &held)) die("lock identity");

  /* Two lease refreshes, each between two proofs of holding. */
  for (int i = 0; i < 2; ++i) {
    assertOwner(lock, &held);
    writeRecord(lock);
    assertOwner(lock, &held);
  }

  /* Reconciliation's look for backup transactions, then the readiness
   * check: the binary is a regular file with one link and runs --version. */
  DIR* listing = opendir(dir);
  if (listing == NULL) die("opendir");
  while (readdir(listing) != NULL) {
  }
  closedir(listing);
  if (lstat(binary, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) die("binary");
  candidateCheck();

  /* Release: prove, move the lock to a private name, prove again, remove. */
  assertOwner(lock, &held);
  assertOwner(lock, &held);
  if (close(lock) != 0) die("close lock");
  if (rename(lockPath, releasedPath) != 0) die("rename");
  struct stat released;
  if (lstat(releasedPath, &released) != 0 || !sameObject(&held, &released) || !ownRecord(releasedPath)) {
    die("released identity");
  }
  if (unlink(releasedPath) != 0) die("unlink released");

  argv[1] = binary;
  execve(binary, argv + 1, environ);
  die("execve");
}
