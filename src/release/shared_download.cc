#include "release/shared_download.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "cache/inventory.h"
#include "cache/readiness.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "release/candidate.h"
#include "release/identity.h"
#include "release/progress.h"

namespace vantrel {

int64_t sharedDownloadStallLimitMs = sharedDownloadStallMs;

namespace {

constexpr char kRecordTag[] = "vantrel-download 1";
// How often a downloader judged by its lease is judged again.
constexpr int64_t sharedDownloadJudgeIntervalNs = 500 * 1000000LL;
constexpr size_t kRecordMaxBytes = 1024;

enum class State { downloading, published, failed };

const char* stateWord(State state) {
  switch (state) {
    case State::published: return "published";
    case State::failed: return "failed";
    case State::downloading: break;
  }
  return "downloading";
}

struct ClaimRecord {
  int role = 0;
  State state = State::downloading;
  int64_t pid = 0;
  std::string token;
  int64_t bytes = 0;
  int64_t total = -1;
  std::string scope;
  int64_t lease = 0;      // Unix ms: where no record lock answers, the writer lives until then
  std::string set = "-";  // "published": the identity of the file it published (see fileIdentity)
  std::string line;       // the line as read or written: one record told from another
};

uint64_t lineSum(std::string_view text) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return hash;
}

std::string encodeRecord(const ClaimRecord& record) {
  char head[256];
  std::snprintf(head, sizeof head, "%s role=%d state=%s pid=%" PRId64 " token=%s bytes=%" PRId64 " total=%" PRId64,
                kRecordTag, record.role, stateWord(record.state), record.pid, record.token.c_str(), record.bytes,
                record.total);
  std::string line =
      std::string(head) + " lease=" + std::to_string(record.lease) + " set=" + record.set + " scope=" + record.scope;
  char sum[32];
  std::snprintf(sum, sizeof sum, " sum=%016" PRIx64, lineSum(line));
  return line + sum + "\n";
}

std::optional<int64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The record of the first line of `bytes`; nullopt for anything else (an
// empty file, a write met half-done, another program's text).
std::optional<ClaimRecord> decodeRecord(std::string_view bytes) {
  const size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(0, end);
  const size_t sumAt = line.rfind(" sum=");
  if (!line.starts_with(kRecordTag) || sumAt == std::string_view::npos) return std::nullopt;
  char sum[32];
  std::snprintf(sum, sizeof sum, "%016" PRIx64, lineSum(line.substr(0, sumAt)));
  if (line.substr(sumAt + 5) != sum) return std::nullopt;
  ClaimRecord record;
  record.line = std::string(line);
  std::map<std::string, std::string, std::less<>> fields;
  std::string_view rest = line.substr(0, sumAt).substr(sizeof kRecordTag - 1);
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view part = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    const size_t equals = part.find('=');
    if (equals != std::string_view::npos) fields[std::string(part.substr(0, equals))] = part.substr(equals + 1);
  }
  const auto role = number(fields["role"]);
  const auto pid = number(fields["pid"]);
  const auto done = number(fields["bytes"]);
  const auto total = number(fields["total"]);
  const auto lease = number(fields["lease"]);
  const std::string& state = fields["state"];
  if (!role || *role < 0 || *role >= sharedDownloadRoles || !pid || !done || !total || !lease) return std::nullopt;
  if (state != "downloading" && state != "published" && state != "failed") return std::nullopt;
  record.role = static_cast<int>(*role);
  record.state = state == "published" ? State::published : state == "failed" ? State::failed : State::downloading;
  record.pid = *pid;
  record.token = fields["token"];
  record.bytes = *done;
  record.total = *total;
  record.lease = *lease;
  record.scope = fields["scope"];
  record.set = fields["set"];
  return record;
}

enum class Take { taken, busy, unsupported };

struct flock roleByte(short type, int role, int count = 1) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = role;
  lock.l_len = count;
  return lock;
}

// The claim file, open for reading and writing, and the record locks on it.
class Claim {
 public:
  /// Opens or creates the claim file of `versionDirectory`; nullopt (traced)
  /// when there is none that may be used.
  static std::optional<Claim> open(const std::string& versionDirectory) {
    Claim claim;
    claim.path_ = joinPath({versionDirectory, sharedDownloadClaimName});
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NOCTTY;
    auto file = platformOpen(claim.path_, kFlags | O_CREAT | O_EXCL, 0644);
    claim.created_ = file.has_value();
    if (!file && file.error().is(EEXIST)) file = platformOpen(claim.path_, kFlags | O_CREAT, 0644);
    if (!file) {
      VANTREL_TRACE("no shared download: " + file.error().message() + ": downloading on its own");
      return std::nullopt;
    }
    // A name that reaches a file of someone else, or a second name of one,
    // is not the claim file of this system.
    struct stat status {};
    if (::fstat(file->fd(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1) {
      VANTREL_TRACE("no shared download: " + claim.path_ + " is not a claim file: downloading on its own");
      return std::nullopt;
    }
    claim.file_ = std::move(*file);
    return claim;
  }

  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }
  /// The claim file's status now: its modification time bounds a lease.
  std::optional<FileStatus> status() const {
    auto status = file_.stat();
    if (!status) return std::nullopt;
    return *status;
  }
  /// This process made the file: where no record locks answer, that makes
  /// it the downloader.
  bool created() const { return created_; }

  std::optional<ClaimRecord> read() const {
    char bytes[kRecordMaxBytes];
    const ssize_t got = ::pread(file_.fd(), bytes, sizeof bytes, 0);
    if (got <= 0) return std::nullopt;
    return decodeRecord(std::string_view(bytes, static_cast<size_t>(got)));
  }

  Take take(int role) const {
    struct flock lock = roleByte(F_WRLCK, role);
    for (;;) {
      if (runtimeSetLockRecordLockCall(file_.fd(), F_OFD_SETLK, &lock) == 0) return Take::taken;
      if (errno == EAGAIN || errno == EACCES) return Take::busy;
      if (errno != EINTR) return Take::unsupported;
    }
  }

  /// True when another description holds the byte of a role above `role`.
  bool higherRoleHeld(int role) const {
    if (role + 1 >= sharedDownloadRoles) return false;
    struct flock lock = roleByte(F_WRLCK, role + 1, sharedDownloadRoles - role - 1);
    return runtimeSetLockRecordLockCall(file_.fd(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  }

  /// True once the claim file has lost its name: the download it was made
  /// for has ended, and a later one makes a new file.
  bool removed() const {
    struct stat status {};
    return ::fstat(file_.fd(), &status) == 0 && status.st_nlink == 0;
  }

  /// Removes the claim file's name, unless it has come to name a newer one.
  void remove() const {
    struct stat ours {};
    struct stat named {};
    if (::fstat(file_.fd(), &ours) != 0 || ::lstat(path_.c_str(), &named) != 0) return;
    if (ours.st_dev != named.st_dev || ours.st_ino != named.st_ino) return;
    if (::unlink(path_.c_str()) != 0) VANTREL_TRACE("the claim file " + path_ + " could not be removed");
  }

  /// The whole record in one write at offset 0. What an older, longer record
  /// leaves after its newline is never read.
  void write(const ClaimRecord& record) const {
    const std::string line = encodeRecord(record);
    if (::pwrite(file_.fd(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      VANTREL_TRACE("the shared download's record could not be written to " + path_);
    }
  }

 private:
  Claim() = default;
  File file_;
  std::string path_;
  bool created_ = false;
};

// The file at `path` as one published file: device, inode, status-change
// time and size. Any change to its content or its name moves its ctime or
// its inode; "" when there is no such file.
std::string fileIdentity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  char text[96];
  std::snprintf(text, sizeof text, "%ju:%ju:%jd.%09ld:%jd", static_cast<uintmax_t>(status.st_dev),
                static_cast<uintmax_t>(status.st_ino), static_cast<intmax_t>(status.st_ctim.tv_sec),
                static_cast<long>(status.st_ctim.tv_nsec), static_cast<intmax_t>(status.st_size));
  return text;
}

std::string describe(const ClaimRecord& record) {
  return "pid " + std::to_string(record.pid) + (record.scope.empty() ? "" : " (" + record.scope + ")");
}

// ---- The downloader ---------------------------------------------------------

// The holder of a role: publishes the download's progress and its end.
class Publisher {
 public:
  Publisher(const Claim& claim, int role) : claim_(claim) {
    record_.role = role;
    record_.pid = ::getpid();
    record_.scope = platformRuntimeSetLockPidScope();
    uint8_t random[8] = {};
    ignoreError(platformRandomBytes(random, sizeof random));
    record_.token = hexEncode(random);
    write();
    progressObserver = [this](int64_t done, int64_t total) { progress(done, total); };
  }
  ~Publisher() { progressObserver = nullptr; }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  /// `published` is the identity of the set's binary once `result` is success.
  void ended(const Status& result, const std::string& published) {
    progressObserver = nullptr;
    if (result && !published.empty()) record_.set = published;
    // An interrupted downloader records no end: its waiters find the
    // download in progress on a file without a name, and one of them takes
    // it over in a new one instead of all going on alone.
    if (result || !isInterruption(result.error())) {
      record_.state = result ? State::published : State::failed;
      write();
    }
    // The waiters read the end from their descriptors; the name goes, so
    // that a cache holds no trace of a download once it is over.
    if (!superseded_) claim_.remove();
  }

 private:
  void progress(int64_t done, int64_t total) {
    const int64_t now = platformMonotonicNs();
    const bool due = now - lastWriteNs_ >= sharedDownloadPublishIntervalMs * 1000000 || total != record_.total ||
                     (total >= 0 && done >= total);
    record_.bytes = done;
    record_.total = total;
    if (due) write();
  }

  void write() {
    if (superseded_) return;
    if (claim_.higherRoleHeld(record_.role)) {
      superseded_ = true;
      VANTREL_TRACE("shared download: a waiter has taken this download over; its record is left to it");
      return;
    }
    record_.lease = platformWallClockMs() + sharedDownloadStallLimitMs;
    claim_.write(record_);
    lastWriteNs_ = platformMonotonicNs();
  }

  const Claim& claim_;
  ClaimRecord record_;
  int64_t lastWriteNs_ = 0;
  bool superseded_ = false;
};

// ---- The waiter -------------------------------------------------------------

// again: the claim file lost its name while its download was in progress
// (an interrupted downloader removes it): a new one is made for the next.
enum class TurnKind { role, alone, published, again };
struct Turn {
  TurnKind kind = TurnKind::alone;
  int role = 0;
  std::string set = "";   // published: the identity of the file the downloader published
  bool leftover = false;  // alone: the claim file is a dead downloader's, to remove after a download
};

// Wakes a waiter when the claim file changes (a write, a close), besides its
// poll; without inotify the poll alone.
class ClaimWatch {
 public:
  explicit ClaimWatch(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClaimWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClaimWatch(const ClaimWatch&) = delete;
  ClaimWatch& operator=(const ClaimWatch&) = delete;

  /// False on an interrupt.
  bool pause() {
    const WaitEnd end = platformWaitUnlessInterrupted(fd_, platformMonotonicNs() + sharedDownloadPollMs * 1000000);
    if (end == WaitEnd::interrupt) return false;
    char events[4096];
    while (fd_ >= 0 && ::read(fd_, events, sizeof events) > 0) {
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// What a waiter shows: on a terminal the notice, once, after a second, and
// then the meter of the shared download; the trace in any case.
class WaitDisplay {
 public:
  WaitDisplay() : startedNs_(platformMonotonicNs()), terminal_(::isatty(STDERR_FILENO) == 1) {}

  void show(const ClaimRecord& record) {
    if (record.state != State::downloading) return;
    if (!noticed_ && platformMonotonicNs() - startedNs_ >= sharedDownloadNoticeMs * 1000000) {
      noticed_ = true;
      if (terminal_) platformWriteText(STDERR_FILENO, sharedDownloadNoticeLine(record.pid, record.scope));
    }
    if (!noticed_ || !terminal_) return;
    if (record.total != total_ || record.bytes < shown_) {
      meter_.start(record.total, record.bytes);
      total_ = record.total;
    } else {
      meter_.advance(record.bytes - shown_);
    }
    shown_ = record.bytes;
  }
  void published() {
    if (noticed_) meter_.finish();
  }

 private:
  int64_t startedNs_;
  bool terminal_;
  bool noticed_ = false;
  ProgressMeter meter_;
  int64_t total_ = -2;
  int64_t shown_ = 0;
};

class Waiter {
 public:
  explicit Waiter(const Claim& claim) : claim_(claim), watch_(claim.path()) {
    if (auto found = claim.read()) firstLine_ = found->line;
    lastChangeNs_ = platformMonotonicNs();
  }

  /// The turn once one is due; interruptedError() on an interrupt.
  Result<Turn> await() {
    for (;;) {
      if (auto turn = look()) return *turn;
      if (!watch_.pause()) return fail(interruptedError());
    }
  }

 private:
  std::optional<Turn> look() {
    const std::optional<ClaimRecord> record = claim_.read();
    const int64_t now = platformMonotonicNs();
    if (record && record->line != lastLine_) {
      lastLine_ = record->line;
      lastChangeNs_ = now;
      traceRecord(*record);
    }
    if (record) display_.show(*record);
    const bool stalled = now - lastChangeNs_ >= sharedDownloadStallLimitMs * 1000000;
    if (leaseMode_) return byLease(record, stalled);
    if (!record || record->state != State::downloading) return noDownload(record, stalled);
    switch (claim_.take(record->role)) {
      case Take::taken:
        if (claim_.removed()) return again(*record);
        VANTREL_TRACE("shared download: the downloader " + describe(*record) + " has ended: taking the download over");
        return Turn{TurnKind::role, record->role, ""};
      case Take::unsupported: return byLease(record, stalled);
      case Take::busy: break;
    }
    if (!stalled) return std::nullopt;
    if (record->role + 1 >= sharedDownloadRoles) return alone("every takeover of this download has stalled");
    if (claim_.take(record->role + 1) == Take::taken) {
      VANTREL_TRACE("shared download: the downloader " + describe(*record) + " made no progress for " +
                    std::to_string(sharedDownloadStallLimitMs / 1000) + " s: taking the download over");
      return Turn{TurnKind::role, record->role + 1, ""};
    }
    lastChangeNs_ = now;  // another waiter took it over: its record follows
    return std::nullopt;
  }

  // No download in progress, or a record that could not be read.
  std::optional<Turn> noDownload(const std::optional<ClaimRecord>& record, bool stalled) {
    // A record found at the start may be a past download's: it counts only
    // once its file has lost its name, which a download's end takes.
    if (!record || record->line == firstLine_) {
      switch (claim_.take(0)) {
        case Take::taken:
          if (!claim_.removed()) return Turn{TurnKind::role, 0, ""};
          if (!record) return Turn{TurnKind::again, 0, ""};
          break;
        case Take::unsupported: return byLease(record, stalled);
        case Take::busy:
          if (stalled) {
            return alone("the claim file has not changed for " + std::to_string(sharedDownloadStallLimitMs / 1000) +
                         " s");
          }
          return std::nullopt;
      }
    }
    return ended(*record);
  }

  // Where the file system keeps no record locks, the launcher that made the
  // claim file downloads, and its record says whether it lives as an owner
  // record of the lock does: its PID here, its lease elsewhere. Nobody takes
  // such a download over: when it dies or stalls, each waiter goes on alone.
  std::optional<Turn> byLease(const std::optional<ClaimRecord>& record, bool stalled) {
    if (!leaseMode_) {
      leaseMode_ = true;
      VANTREL_TRACE("shared download: the file system keeps no record locks: the downloader is judged by its lease");
    }
    if (!record) {
      if (claim_.created()) return Turn{TurnKind::role, 0, "", false};
      if (stalled) return alone("the claim file has held no record for " + stallText());
      return std::nullopt;
    }
    if (record->state == State::downloading) {
      if (!downloaderAlive(*record)) {
        VANTREL_TRACE("shared download: the downloader " + describe(*record) + " is gone: downloading on its own");
        return Turn{TurnKind::alone, 0, "", true};
      }
      if (stalled) return alone("the download by " + describe(*record) + " made no progress for " + stallText());
      return std::nullopt;
    }
    if (record->line != firstLine_ || claim_.removed()) return ended(*record);
    if (stalled) return alone("the claim file has not changed for " + stallText());
    return std::nullopt;
  }

  bool downloaderAlive(const ClaimRecord& record) {
    const int64_t now = platformMonotonicNs();
    if (record.token == judgedToken_ && now - judgedNs_ < sharedDownloadJudgeIntervalNs) return judgedAlive_;
    const runtimeSetLockOwnerRecord owner{record.pid, record.token, record.lease, record.scope};
    // A claim file whose status cannot be read holds no evidence of a
    // writer: the downloader counts as gone.
    const std::optional<FileStatus> status = claim_.status();
    judgedAlive_ = status.has_value() && runtimeSetOwnerAlive(owner, RuntimeSetRecordLock::unknown, *status);
    judgedToken_ = record.token;
    judgedNs_ = now;
    return judgedAlive_;
  }

  // A download's end, as its record says.
  Turn ended(const ClaimRecord& record) {
    if (record.state != State::published) return alone("the download by " + describe(record) + " failed");
    display_.published();
    VANTREL_TRACE("shared download: " + describe(record) + " published the set");
    return Turn{TurnKind::published, 0, record.set, false};
  }

  static std::string stallText() { return std::to_string(sharedDownloadStallLimitMs / 1000) + " s"; }

  static Turn again(const ClaimRecord& record) {
    VANTREL_TRACE("shared download: the download by " + describe(record) +
                  " was given up: taking it over in a new claim file");
    return Turn{TurnKind::again, 0, ""};
  }

  static Turn alone(const std::string& why) {
    VANTREL_TRACE("shared download: " + why + ": downloading on its own");
    return Turn{TurnKind::alone, 0, ""};
  }

  void traceRecord(const ClaimRecord& record) {
    if (!traceEnabled()) return;
    if (record.state != State::downloading) return;
    if (record.token != tracedToken_) {
      tracedToken_ = record.token;
      VANTREL_TRACE("shared download: waiting for the download by " + describe(record) + " (role " +
                    std::to_string(record.role) + ")");
    }
    const int64_t now = platformMonotonicNs();
    if (now - tracedProgressNs_ < 1000000000) return;
    tracedProgressNs_ = now;
    VANTREL_TRACE("shared download: " + std::to_string(record.bytes) + " bytes of " +
                  (record.total >= 0 ? std::to_string(record.total) : std::string("an unknown length")));
  }

  const Claim& claim_;
  ClaimWatch watch_;
  WaitDisplay display_;
  std::string firstLine_;  // the record found at the start: maybe a past download's
  std::string lastLine_;
  int64_t lastChangeNs_ = 0;
  std::string tracedToken_;
  int64_t tracedProgressNs_ = 0;
  bool leaseMode_ = false;
  std::string judgedToken_;  // the downloader last judged by its lease, and when
  int64_t judgedNs_ = 0;
  bool judgedAlive_ = false;
};

// The normal readiness check, for a set that another launcher published.
// A binary that is still the very file the downloader published (`set`,
// its identity) passed the candidate check and publication's check there:
// it is not run once more by each of the waiters, one after another under
// the lock. Any other binary is checked as ever.
Result<bool> publishedSetReady(const std::string& versionDirectory, const std::string& set = "") {
  const Verifier verifier = [&set](const std::string& path) -> Status {
    if (!set.empty() && set != "-" && fileIdentity(path) == set) {
      VANTREL_TRACE("shared download: " + path + " is the file the downloader checked and published");
      return {};
    }
    return verifyCandidate(path);
  };
  auto [ready, result] = runtimeSetReadyLocked(versionDirectory, binaryName, verifier);
  if (!result) return fail(std::move(result.error()));
  return ready;
}

// True when a binary is in place and the set passes the readiness check:
// another launcher may have published it between this launch's own check
// and its turn (and then died, or failed in a takeover beside it).
Result<bool> readyMeanwhile(const std::string& versionDirectory) {
  if (!regularRuntimeFile(joinPath({versionDirectory, binaryName}))) return false;
  VANTREL_TRACE(
      "shared download: a binary is in place, which a download may have published since this launch checked: "
      "checking it again");
  return publishedSetReady(versionDirectory);
}

Status downloadInRole(const Claim& claim, const Turn& turn, const std::string& versionDirectory,
                      const std::function<Status()>& download) {
  auto ready = readyMeanwhile(versionDirectory);
  if (!ready) return fail(std::move(ready.error()));
  if (*ready) return {};
  VANTREL_TRACE("shared download: downloading for the waiting launchers (role " + std::to_string(turn.role) + ", " +
                claim.path() + ")");
  Publisher publisher(claim, turn.role);
  Status result = download();
  publisher.ended(result, result ? fileIdentity(joinPath({versionDirectory, binaryName})) : "");
  return result;
}

}  // namespace

std::string sharedDownloadNoticeLine(int64_t pid, const std::string& scope) {
  const runtimeSetLockOwnerRecord owner{pid, "", 0, scope};
  const std::string where = runtimeSetLockOwnerInThisNamespace(owner) ? "" : " in another PID namespace or boot";
  return "vantrel: waiting for the download by another vantrel (pid " + std::to_string(pid) + where + ")...\n";
}

Status downloadShared(const std::string& versionDirectory, bool coordinate, const std::function<Status()>& download) {
  if (!coordinate) return download();
  for (int round = 0;; ++round) {
    const std::optional<Claim> claim = Claim::open(versionDirectory);
    if (!claim) return download();
    auto turn = Waiter(*claim).await();
    if (!turn) return fail(std::move(turn.error()));
    if (turn->kind == TurnKind::again && round < sharedDownloadRoles) continue;
    if (turn->kind == TurnKind::role) return downloadInRole(*claim, *turn, versionDirectory, download);
    if (turn->kind == TurnKind::published) {
      auto ready = publishedSetReady(versionDirectory, turn->set);
      if (!ready) return fail(std::move(ready.error()));
      if (*ready) return {};
      VANTREL_TRACE("shared download: the published set is not ready: downloading on its own");
    } else {
      auto ready = readyMeanwhile(versionDirectory);
      if (!ready) return fail(std::move(ready.error()));
      if (*ready) return {};
    }
    Status result = download();
    // A dead downloader's claim file, where no record lock would let a
    // waiter take it over, goes once a download has done its work.
    if (result && turn->leftover) claim->remove();
    return result;
  }
}

}  // namespace vantrel
