// The lock's owner record and the identity of the object under the lock's
// name: the two kinds of evidence every decision about the lock rests on.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/path.h"
#include "core/text.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"

namespace vantrel {

std::function<void()> runtimeSetLockOwnerReadObserver;
std::function<void()> runtimeSetLockCaptureObserver;
std::function<int64_t()> runtimeSetLockClock = platformWallClockMs;
std::function<int64_t()> runtimeSetLockElapsedClock = [] { return platformMonotonicNs() / 1000000; };
std::function<void(int64_t ms)> runtimeSetLockSleep;

namespace {

// Applies the member rules of an owner record to the event stream of the
// JSON parser. The event interface is used rather than a parsed tree because
// a tree loses the document order of members, and with it the rule that the
// last of two spellings of one member (in any letter case) wins.
class OwnerRecordEvents final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit OwnerRecordEvents(runtimeSetLockOwnerRecord& record) : record_(record) {}

  bool null() override {
    // A null leaves the member's field as it is.
    return depth_ != 0;
  }
  bool boolean(bool) override { return acceptsAnyValue(); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return acceptsAnyValue();
    return integer(static_cast<int64_t>(value));
  }
  // A fraction, an exponent or an integer beyond 64 bits: never an integer
  // field's value.
  bool number_float(number_float_t, const string_t&) override { return acceptsAnyValue(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && member_ == Member::token) {
      record_.Token = value;
      return true;
    }
    if (depth_ == 1 && member_ == Member::scope) {
      record_.Scope = value;
      return true;
    }
    return acceptsAnyValue();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ != 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) member_ = memberNamed(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member { unknown, pid, token, lease, scope };

  static Member memberNamed(const std::string& name) {
    if (equalFoldAscii(name, "pid")) return Member::pid;
    if (equalFoldAscii(name, "token")) return Member::token;
    if (equalFoldAscii(name, "lease_expires_ms")) return Member::lease;
    if (equalFoldAscii(name, "pid_scope")) return Member::scope;
    return Member::unknown;
  }

  // True for a value that is not one of the record's members (or is nested
  // inside one that is ignored); false for a value at the top level or one
  // whose type does not fit its member.
  bool acceptsAnyValue() const { return depth_ > 1 || (depth_ == 1 && member_ == Member::unknown); }

  bool integer(int64_t value) {
    if (depth_ == 1 && member_ == Member::pid) {
      record_.PID = value;
      return true;
    }
    if (depth_ == 1 && member_ == Member::lease) {
      record_.LeaseExpires = value;
      return true;
    }
    return acceptsAnyValue();
  }

  bool open() {
    if (depth_ != 0 && !acceptsAnyValue()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  runtimeSetLockOwnerRecord& record_;
  int depth_ = 0;  // 1 inside the record's own object
  Member member_ = Member::unknown;
};

std::string jsonString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool validOwnerRecord(const runtimeSetLockOwnerRecord& record) {
  if (record.PID <= 0) return false;
  return runtimeSetLockTokenValid(record.Token);
}

// The parts of a "pid_scope" value that decide anything.
struct PidScope {
  std::string boot;
  std::string pidNamespace;
  std::string process;
  std::string lock;
};

PidScope parsePidScope(std::string_view text) {
  PidScope scope;
  while (!text.empty()) {
    const size_t end = std::min(text.find(';'), text.size());
    const std::string_view part = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, equals);
    const std::string value(part.substr(equals + 1));
    if (key == "boot") scope.boot = value;
    if (key == "pidns") scope.pidNamespace = value;
    if (key == "pidfd") scope.process = value;
    if (key == "lock") scope.lock = value;
  }
  return scope;
}

}  // namespace

bool runtimeSetLockOwnerInThisNamespace(const runtimeSetLockOwnerRecord& owner) {
  if (!owner.Scope) return true;
  // Both parts must be known on both sides: a scope that names neither
  // (written where /proc was missing) is foreign to everyone, itself included.
  const PidScope theirs = parsePidScope(*owner.Scope);
  const PidScope ours = parsePidScope(platformRuntimeSetLockPidScope());
  return !ours.boot.empty() && !ours.pidNamespace.empty() && theirs.boot == ours.boot &&
         theirs.pidNamespace == ours.pidNamespace;
}

std::optional<uint64_t> runtimeSetLockOwnerProcessIdentity(const runtimeSetLockOwnerRecord& owner) {
  if (!owner.Scope) return std::nullopt;
  const std::string process = parsePidScope(*owner.Scope).process;
  uint64_t identity = 0;
  const char* end = process.data() + process.size();
  const auto [at, error] = std::from_chars(process.data(), end, identity);
  if (process.empty() || error != std::errc() || at != end) return std::nullopt;
  return identity;
}

bool runtimeSetLockOwnerKeepsRecordLock(const runtimeSetLockOwnerRecord& owner) {
  return owner.Scope && parsePidScope(*owner.Scope).lock == "ofd";
}

bool runtimeSetLockTransientName(std::string_view name) {
  const std::string_view lockName = runtimeSetLockFileName;
  if (!name.starts_with(lockName)) return false;
  const std::string_view rest = name.substr(lockName.size());
  for (const std::string_view kind : {".claim-", ".reclaimed-", ".released-"}) {
    if (rest.starts_with(kind)) return runtimeSetLockTokenValid(rest.substr(kind.size()));
  }
  return false;
}

bool runtimeSetLockTokenValid(std::string_view token) {
  return token.size() == 2 * runtimeSetLockTokenSize &&
         token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> runtimeSetLockToken() {
  uint8_t bytes[runtimeSetLockTokenSize];
  if (auto filled = platformRandomBytes(bytes, sizeof bytes); !filled) return fail(filled.error());
  return hexEncode(bytes);
}

std::string encodeRuntimeSetLockRecord(const runtimeSetLockOwnerRecord& record) {
  std::string line = "{\"pid\":" + std::to_string(record.PID) + ",\"token\":" + jsonString(record.Token);
  if (record.LeaseExpires != 0) line += ",\"lease_expires_ms\":" + std::to_string(record.LeaseExpires);
  if (record.Scope) line += ",\"pid_scope\":" + jsonString(*record.Scope);
  line += "}\n";
  return line;
}

Status writeRuntimeSetLockRecord(File& owner, const std::string& token, bool recordLocked) {
  runtimeSetLockOwnerRecord record;
  record.PID = ::getpid();
  record.Token = token;
  record.LeaseExpires = runtimeSetLockClock() + runtimeSetLockLeaseMs;
  // The scope comes after the three members that every launcher reads, as
  // one more member that older launchers ignore.
  const std::string where = platformRuntimeSetLockPidScope();
  record.Scope = where + (where.empty() ? "" : ";") + (recordLocked ? "lock=ofd" : "lock=lease");
  const std::string line = encodeRuntimeSetLockRecord(record);
  // The new record is written over the old one in place, in one write at
  // offset 0, so that a reader finds the old record or the new one but
  // never an empty file. Cutting the file first would also free its block
  // and make the next fsync commit the size change and a new allocation
  // to the journal; a holder's rewrite keeps the record's length, and the
  // file is cut only when an older, longer content would leave bytes after
  // the new record.
  auto written = owner.writeAt(line.data(), line.size(), 0);
  if (!written) return fail(written.error());
  if (*written != line.size()) return failErrno("write " + owner.name(), EIO);
  auto status = owner.stat();
  if (!status) return fail(status.error());
  if (status->size() != static_cast<int64_t>(line.size())) {
    if (auto truncated = owner.truncate(static_cast<off_t>(line.size())); !truncated) return truncated;
  }
  return owner.sync();
}

std::optional<runtimeSetLockOwnerRecord> decodeRuntimeSetLockOwnerRecord(std::string_view bytes) {
  if (bytes.size() > runtimeSetLockOwnerRecordMaxBytes) return std::nullopt;
  // The parser would skip a byte order mark, but it is not white space and
  // has no place in front of a record.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser also stops at a NUL byte as if the input ended there, which
  // would let a record followed by zeros and junk (a file padded after a
  // crash) pass as valid; NUL never occurs in a valid record.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  runtimeSetLockOwnerRecord record;
  OwnerRecordEvents events(record);
  if (!nlohmann::json::sax_parse(bytes, &events)) return std::nullopt;
  if (!validOwnerRecord(record)) return std::nullopt;
  return record;
}

std::optional<runtimeSetLockOwnerRecord> runtimeSetLockOwnerOf(const File& lockObject, const FileStatus& status,
                                                               RuntimeSetRecordLock* recordLock) {
  if (recordLock != nullptr) *recordLock = RuntimeSetRecordLock::unknown;
  if (!status.isRegular() && !status.isDirectory()) return std::nullopt;
  // The record of the directory form is "owner.json" inside it, opened
  // through the directory itself so that it is the judged directory's.
  File ownerFile;
  if (status.isDirectory()) {
    auto opened = platformOpenRuntimeSetLockOwnerAt(lockObject);
    if (!opened) return std::nullopt;
    ownerFile = std::move(*opened);
  }
  const File& owner = status.isDirectory() ? ownerFile : lockObject;
  // A freshly linked lock file has two links until its claim name is
  // removed, so the link count says nothing here.
  auto ownerStatus = status.isDirectory() ? owner.stat() : Result<FileStatus>(status);
  if (!ownerStatus || !ownerStatus->isRegular()) return std::nullopt;
  // A lock file far longer than any record is junk (a crash's leftovers, or
  // anything else under the name); it is refused without being read, and
  // the read below is bounded in case it grows meanwhile, so that neither
  // memory nor time goes into it, however often a waiter looks.
  if (ownerStatus->size() > static_cast<int64_t>(runtimeSetLockOwnerRecordMaxBytes)) return std::nullopt;
  if (runtimeSetLockOwnerReadObserver) runtimeSetLockOwnerReadObserver();
  // Read from the start with positioned reads, so that the descriptor can
  // be read again later in the same way.
  std::string bytes(runtimeSetLockOwnerRecordMaxBytes + 1, '\0');
  size_t length = 0;
  for (;;) {
    const ssize_t n = ::pread(owner.fd(), bytes.data() + length, bytes.size() - length, static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || (length += static_cast<size_t>(n)) == bytes.size()) break;
  }
  bytes.resize(length);
  std::optional<runtimeSetLockOwnerRecord> record = decodeRuntimeSetLockOwnerRecord(bytes);
  // The record lock is asked through the descriptor that read the record,
  // so that both answers are about one file, whatever has moved meanwhile.
  if (record && recordLock != nullptr && runtimeSetLockOwnerKeepsRecordLock(*record)) {
    *recordLock = platformRuntimeSetLockRecordLockState(owner);
  }
  return record;
}

std::optional<runtimeSetLockOwnerRecord> runtimeSetLockOwner(const std::string& lockPath,
                                                             RuntimeSetRecordLock* recordLock) {
  if (recordLock != nullptr) *recordLock = RuntimeSetRecordLock::unknown;
  auto lockStatus = platformLstat(lockPath);
  if (!lockStatus || (!lockStatus->isRegular() && !lockStatus->isDirectory())) return std::nullopt;
  auto lockObject = platformOpenRuntimeSetLockOwner(lockPath);
  if (!lockObject) return std::nullopt;
  // What is read must be what the name showed: an object swapped in between
  // the two calls (a FIFO, a symbolic link's target) is not read at all.
  auto opened = lockObject->stat();
  if (!opened || !runtimeSetSameLockObject(*lockStatus, *opened)) return std::nullopt;
  return runtimeSetLockOwnerOf(*lockObject, *opened, recordLock);
}

bool runtimeSetSameLockObject(const FileStatus& left, const FileStatus& right) {
  return left.sameInode(right) && left.typeBits() == right.typeBits();
}

Result<FileStatus> captureRuntimeSetLockObject(const std::string& lockPath, const FileStatus& observedStatus) {
  // The open error goes back unchanged: ENOENT tells the caller that the
  // lock vanished, which is a reason to attempt again rather than to wait.
  auto file = platformOpen(lockPath, O_RDONLY);
  if (!file) return fail(file.error());
  if (runtimeSetLockCaptureObserver) runtimeSetLockCaptureObserver();
  // Both statuses are taken before either is judged, so that the judgement
  // rests on one set of observations.
  auto descriptorStatus = file->stat();
  auto pathStatus = platformLstat(lockPath);
  const bool same = descriptorStatus && pathStatus && runtimeSetSameLockObject(observedStatus, *descriptorStatus) &&
                    runtimeSetSameLockObject(*descriptorStatus, *pathStatus);
  auto closed = file->close();
  if (!same) return fail(lockOwnershipChangedMessage);
  if (!closed) return fail(closed.error());
  return *descriptorStatus;
}

}  // namespace vantrel
