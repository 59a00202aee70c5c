// Decodes arbitrary bytes as a lock's owner record and holds the decoder to
// the record's rules, judged by a second reading of the same bytes: the JSON
// library's document parser, with the record's members taken in document
// order and their names compared by ICU's simple case folding. The rules: one
// JSON object and nothing else; member names in any letter case; unknown
// members ignored; the last of repeated members wins, a null leaves the field
// as it is; a value whose type does not fit its field spoils the record; then
// a PID above 0 and a token of 32 lower-case hexadecimal digits; nothing
// longer than 4096 bytes. The "pid_scope" member is a string whose
// ";"-separated "key=value" parts name the boot, the PID namespace and the
// holder's record lock, the last of a key winning.
//
// Besides that it checks that
//   - reading the bytes from a lock file, or from "owner.json" in a lock
//     directory, gives what decoding them gives;
//   - a decoded record encodes to one line in member order, without blanks,
//     that decodes to the same record;
//   - encoding any record and decoding the line gives the record back
//     exactly when the record is valid;
//   - the scope's parts are read as that reading gives them: the record
//     lock kept exactly for "lock=ofd", this namespace exactly for a record
//     without scope or one naming this process's boot and namespace.
#include <unicode/uchar.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"

using vantrel::runtimeSetLockOwnerRecord;
using vantrel::fuzzing::require;
using json = nlohmann::json;

namespace {

struct Member {
  std::string name;
  json value;
};

// The members of the top-level object in document order (the document
// tree would keep only one of two members with one name), or nothing when
// the bytes are not one JSON object.
std::optional<std::vector<Member>> topLevelMembers(std::string_view bytes) {
  std::vector<Member> members;
  std::string name;
  const json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth != 1) return true;
    if (event == json::parse_event_t::key) {
      name = parsed.get<std::string>();
    } else if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
               event == json::parse_event_t::array_end) {
      members.push_back({name, parsed});
    }
    return true;
  };
  const json document = json::parse(bytes.begin(), bytes.end(), collect, false);
  if (!document.is_object()) return std::nullopt;
  return members;
}

// True when `name` equals the ASCII `target` under simple case folding.
bool foldsTo(std::string_view name, std::string_view target) {
  size_t pos = 0;
  for (char wanted : target) {
    if (pos >= name.size()) return false;
    size_t length = 0;
    const int32_t rune = vantrel::fuzzing::wellFormedRune(name, pos, length);
    pos += length;
    if (rune < 0 || u_foldCase(rune, U_FOLD_CASE_DEFAULT) != u_foldCase(wanted, U_FOLD_CASE_DEFAULT)) return false;
  }
  return pos == name.size();
}

bool lowerHexToken(const std::string& token) {
  if (token.size() != 2 * vantrel::runtimeSetLockTokenSize) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validRecord(const runtimeSetLockOwnerRecord& record) { return record.PID > 0 && lowerHexToken(record.Token); }

bool fitsInteger(const json& value) {
  return value.is_number_integer() &&
         (!value.is_number_unsigned() || value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
}

std::optional<runtimeSetLockOwnerRecord> expectedRecord(std::string_view bytes) {
  if (bytes.size() > 4096) return std::nullopt;
  // A byte order mark and a NUL byte have no place in JSON text.
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) return std::nullopt;
  const auto members = topLevelMembers(bytes);
  if (!members) return std::nullopt;
  runtimeSetLockOwnerRecord record;
  for (const auto& [name, value] : *members) {
    if (value.is_null()) continue;
    if (foldsTo(name, "pid") || foldsTo(name, "lease_expires_ms")) {
      if (!fitsInteger(value)) return std::nullopt;
      (foldsTo(name, "pid") ? record.PID : record.LeaseExpires) = value.get<int64_t>();
    } else if (foldsTo(name, "token") || foldsTo(name, "pid_scope")) {
      if (!value.is_string()) return std::nullopt;
      (foldsTo(name, "token") ? record.Token : record.Scope.emplace()) = value.get<std::string>();
    }
  }
  if (!validRecord(record)) return std::nullopt;
  return record;
}

bool sameRecord(const std::optional<runtimeSetLockOwnerRecord>& left,
                const std::optional<runtimeSetLockOwnerRecord>& right) {
  if (left.has_value() != right.has_value()) return false;
  return !left || (left->PID == right->PID && left->Token == right->Token &&
                   left->LeaseExpires == right->LeaseExpires && left->Scope == right->Scope);
}

// The value of `key` in a scope: the last "key=value" part, split at ";".
std::string scopePart(const std::string& scope, const std::string& key) {
  std::string value;
  size_t at = 0;
  while (at <= scope.size()) {
    size_t end = scope.find(';', at);
    if (end == std::string::npos) end = scope.size();
    const std::string part = scope.substr(at, end - at);
    if (part.starts_with(key + "=")) value = part.substr(key.size() + 1);
    at = end + 1;
  }
  return value;
}

void checkScope(const runtimeSetLockOwnerRecord& record) {
  require(vantrel::runtimeSetLockOwnerKeepsRecordLock(record) ==
          (record.Scope && scopePart(*record.Scope, "lock") == "ofd"));
  const std::string ours = vantrel::platformRuntimeSetLockPidScope();
  const bool here = !record.Scope || (scopePart(*record.Scope, "boot") == scopePart(ours, "boot") &&
                                      scopePart(*record.Scope, "pidns") == scopePart(ours, "pidns") &&
                                      !scopePart(ours, "boot").empty() && !scopePart(ours, "pidns").empty());
  require(vantrel::runtimeSetLockOwnerInThisNamespace(record) == here);
  // The holder's identity: the last "pidfd" part, when it is a decimal
  // number that fits in 64 bits.
  const std::string process = record.Scope ? scopePart(*record.Scope, "pidfd") : "";
  std::optional<uint64_t> identity;
  if (!process.empty() && process.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    const unsigned long long value = std::strtoull(process.c_str(), nullptr, 10);
    if (errno != ERANGE) identity = value;
  }
  require(vantrel::runtimeSetLockOwnerProcessIdentity(record) == identity);
}

// The encoded line: one line (without blanks, when the token and scope are
// ones the launcher writes), the members in order, the lease left out when it is 0;
// it decodes to the record it came from exactly when that is valid.
void checkEncoding(const runtimeSetLockOwnerRecord& record) {
  const std::string line = vantrel::encodeRuntimeSetLockRecord(record);
  require(line.find('\n') == line.size() - 1);
  if (lowerHexToken(record.Token) && (!record.Scope || record.Scope->find(' ') == std::string::npos)) {
    require(line.find(' ') == std::string::npos);
  }
  require(line.starts_with("{\"pid\":" + std::to_string(record.PID) + ",\"token\":"));
  // The scope comes last, after the three members every launcher reads.
  const std::string scope =
      record.Scope ? ",\"pid_scope\":" + json(*record.Scope).dump(-1, ' ', false, json::error_handler_t::replace) : "";
  require(line.ends_with(scope + "}\n"));
  const size_t lease = line.find(",\"lease_expires_ms\":");
  require((lease != std::string::npos) == (record.LeaseExpires != 0));
  if (lease != std::string::npos) {
    require(line.substr(lease) == ",\"lease_expires_ms\":" + std::to_string(record.LeaseExpires) + scope + "}\n");
  }
  const auto decoded = vantrel::decodeRuntimeSetLockOwnerRecord(line);
  require(decoded.has_value() == (validRecord(record) && line.size() <= 4096));
  if (decoded) require(sameRecord(decoded, record));
}

int64_t readInt64(std::string_view bytes, size_t offset) {
  uint64_t value = 0;
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return static_cast<int64_t>(value);
}

struct LockFiles {
  std::string directory;
  std::string file;    // a lock file
  std::string folder;  // a lock directory holding "owner.json"
};

const LockFiles& lockFiles() {
  static const LockFiles files = [] {
    auto made = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-fuzz-*", 0700);
    require(made.has_value());
    LockFiles names{*made, vantrel::joinPath({*made, "lock"}), vantrel::joinPath({*made, "lock-directory"})};
    require(vantrel::platformMkdir(names.folder, 0700).has_value());
    std::atexit([] { (void)vantrel::platformRemoveAll(lockFiles().directory); });
    return names;
  }();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = vantrel::decodeRuntimeSetLockOwnerRecord(bytes);
  require(sameRecord(decoded, expectedRecord(bytes)));

  // The same bytes read through the lock's name, in either form.
  const LockFiles& files = lockFiles();
  const bool directoryForm = size % 2 == 1;
  const std::string ownerPath = directoryForm ? vantrel::joinPath({files.folder, "owner.json"}) : files.file;
  {
    // A new file each time: rewriting one in place makes the file system
    // flush it on every close, which would slow the target down tenfold.
    (void)vantrel::platformUnlink(ownerPath);
    auto owner = vantrel::platformOpen(ownerPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    require(owner.has_value() && owner->writeAll(bytes.data(), bytes.size()).has_value() && owner->close());
  }
  require(sameRecord(vantrel::runtimeSetLockOwner(directoryForm ? files.folder : files.file), decoded));

  if (decoded) {
    checkEncoding(*decoded);
    checkScope(*decoded);
  }
  // A record made from the input: its PID and lease from the first bytes,
  // its token the rest, as it stands and as the hexadecimal of 16 bytes.
  runtimeSetLockOwnerRecord made;
  made.PID = readInt64(bytes, 0);
  made.LeaseExpires = readInt64(bytes, 8);
  made.Token = std::string(bytes.substr(std::min<size_t>(size, 16)));
  // Every third input also gives the visible part of its tail as a scope
  // (the launcher writes nothing else there; other bytes would not survive
  // the encoding's replacement of malformed UTF-8).
  if (size % 3 == 0) {
    made.Scope.emplace();
    for (char c : made.Token) {
      if (c > 0x20 && c < 0x7f) made.Scope->push_back(c);
    }
  }
  checkEncoding(made);
  checkScope(made);
  if (made.Token.size() >= vantrel::runtimeSetLockTokenSize) {
    made.Token = vantrel::hexEncode(
        std::span(reinterpret_cast<const uint8_t*>(made.Token.data()), vantrel::runtimeSetLockTokenSize));
    checkEncoding(made);
  }
  return 0;
}
