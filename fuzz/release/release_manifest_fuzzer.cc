// Parses arbitrary bytes as a checksum manifest and compares the outcome with
// a second reading written from the format's rules, with ICU's Unicode
// tables for white space and lower-casing: lines end at line feeds, fields
// are separated by runs of white space, a line of exactly two fields is an
// entry (digest, then name with one leading "*" dropped) and every other line
// is skipped; every entry's lower-cased digest must be 64 hexadecimal digits,
// and one name may not carry two digests. The first entry in file order that
// breaks a rule names the error.
//
// It also checks that the table does not depend on the order of the lines
// and that writing it out again in another form (upper-case digests, a "*"
// before every name, carriage returns) reads back to the same table; and,
// taking the first line as an expected digest, the check of a file against
// it.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "release/manifest.h"

using vantrel::ChecksumManifest;
using vantrel::fuzzing::require;
using vantrel::fuzzing::wellFormedRune;

namespace {

std::vector<std::string_view> lines(std::string_view body) {
  std::vector<std::string_view> result;
  for (size_t start = 0; start < body.size();) {
    const size_t end = std::min(body.find('\n', start), body.size());
    result.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> result;
  size_t start = 0;
  bool inField = false;
  for (size_t pos = 0; pos < line.size();) {
    size_t length = 0;
    const int32_t rune = wellFormedRune(line, pos, length);
    const bool space = rune >= 0 && u_isUWhiteSpace(rune);
    if (space && inField) result.push_back(line.substr(start, pos - start));
    if (!space && !inField) start = pos;
    inField = !space;
    pos += length;
  }
  if (inField) result.push_back(line.substr(start));
  return result;
}

// Unicode's simple lower-case mapping of each character; bytes that are not
// well-formed UTF-8 stay as they are.
std::string lowerCase(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    const int32_t rune = wellFormedRune(text, pos, length);
    if (rune < 0) {
      out += text[pos];
    } else {
      char encoded[U8_MAX_LENGTH];
      int32_t size = 0;
      U8_APPEND_UNSAFE(encoded, size, u_tolower(rune));
      out.append(encoded, static_cast<size_t>(size));
    }
    pos += length;
  }
  return out;
}

bool lowerHex(std::string_view digest) {
  return std::all_of(digest.begin(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Outcome {
  std::optional<ChecksumManifest> table;
  std::string message;         // the whole error message, or its beginning when
  bool messagePrefix = false;  // the rest is the hexadecimal decoder's error
};

Outcome expectedOutcome(std::string_view body) {
  ChecksumManifest table;
  for (std::string_view line : lines(body)) {
    const auto parts = fields(line);
    if (parts.size() != 2) continue;
    std::string_view name = parts[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    const std::string key(name);
    // Names come from the release host: messages show them escaped, so that
    // a name cannot break the error line.
    const std::string shown = vantrel::escapeNonPrintable(key);
    const std::string digest = lowerCase(parts[0]);
    if (digest.size() != 64) return {std::nullopt, "invalid SHA-256 checksum for " + shown};
    if (!lowerHex(digest)) return {std::nullopt, "invalid SHA-256 checksum for " + shown + ": ", true};
    if (auto found = table.find(key); found != table.end() && found->second != digest) {
      return {std::nullopt, "conflicting SHA-256 checksums for " + shown};
    }
    table[key] = digest;
  }
  return {table, ""};
}

void checkOutcome(const vantrel::Result<ChecksumManifest>& parsed, const Outcome& expected) {
  require(parsed.has_value() == expected.table.has_value());
  if (parsed) {
    require(*parsed == *expected.table);
    return;
  }
  const std::string& message = parsed.error().message();
  if (!expected.messagePrefix) {
    require(message == expected.message);
    return;
  }
  // The decoder's error is kept as the cause.
  const vantrel::Error* cause = parsed.error().cause();
  require(cause != nullptr && cause->message().starts_with("invalid hex byte "));
  require(message == expected.message + cause->message());
}

std::string reversedLines(std::string_view body) {
  const auto all = lines(body);
  std::string out;
  for (auto line = all.rbegin(); line != all.rend(); ++line) out.append(*line).append("\n");
  return out;
}

std::string writtenOut(const ChecksumManifest& table) {
  std::string out = "\r\n";
  for (const auto& [name, digest] : table) {
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    out += upper + " \t*" + name + "\r\n";
  }
  return out;
}

// An empty file and the digest of no bytes.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const std::string& emptyFile() {
  static const std::string path = [] {
    auto made = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-fuzz-*", 0700);
    require(made.has_value());
    const std::string file = vantrel::joinPath({*made, "empty"});
    auto created = vantrel::platformOpen(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(created.has_value() && created->close());
    static const std::string directory = *made;
    std::atexit([] { (void)vantrel::platformRemoveAll(directory); });
    return file;
  }();
  return path;
}

void checkVerification(const std::string& expected) {
  const auto verified = vantrel::verifyChecksum(emptyFile(), expected);
  const std::string wanted = lowerCase(expected);
  if (wanted.size() != 64) {
    require(!verified && verified.error().message() == "invalid SHA-256 checksum length");
  } else if (!lowerHex(wanted)) {
    require(!verified && verified.error().message().starts_with("invalid SHA-256 checksum: invalid hex byte "));
  } else if (wanted == kEmptyDigest) {
    require(verified.has_value());
  } else {
    require(!verified &&
            verified.error().message() == "checksum mismatch: expected " + wanted + ", got " + kEmptyDigest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = vantrel::parseChecksumManifest(body);
  checkOutcome(parsed, expectedOutcome(body));
  if (parsed) {
    for (const auto& [name, digest] : *parsed) require(digest.size() == 64 && lowerHex(digest));
    const auto reordered = vantrel::parseChecksumManifest(reversedLines(body));
    require(reordered.has_value() && *reordered == *parsed);
    const auto reread = vantrel::parseChecksumManifest(writtenOut(*parsed));
    require(reread.has_value() && *reread == *parsed);
  } else {
    require(!vantrel::parseChecksumManifest(reversedLines(body)).has_value());
  }
  checkVerification(std::string(body.substr(0, std::min(body.find('\n'), body.size()))));
  return 0;
}
