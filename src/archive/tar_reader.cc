#include "archive/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vantrel {

namespace {

constexpr size_t kBlockSize = 512;

// Header fields: offset and length.
struct Field {
  size_t offset;
  size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeFlagOffset = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 8};  // magic and version together
constexpr Field kPrefix{345, 155};
constexpr Field kStarPrefix{345, 131};
constexpr Field kStarTrailer{508, 4};

Error truncated() { return Error("tar: unexpected EOF"); }

std::string_view field(const char* block, Field f) { return std::string_view(block + f.offset, f.length); }

// A NUL-terminated string field (a field filled to its end has no NUL).
std::string cString(std::string_view bytes) {
  const size_t end = bytes.find('\0');
  return std::string(bytes.substr(0, end));
}

bool isZeroBlock(const char* block) {
  return std::all_of(block, block + kBlockSize, [](char c) { return c == '\0'; });
}

// An octal number padded with spaces or NULs on either side, as tar writers
// emit it; an empty field is 0. Anything else inside is malformed.
bool parseOctal(std::string_view bytes, int64_t& value) {
  size_t begin = 0;
  size_t end = bytes.size();
  while (begin < end && (bytes[begin] == ' ' || bytes[begin] == '\0')) ++begin;
  while (end > begin && (bytes[end - 1] == ' ' || bytes[end - 1] == '\0')) --end;
  int64_t result = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = bytes[i];
    if (c < '0' || c > '7') return false;
    if (result > (INT64_MAX >> 3)) return false;
    result = (result << 3) | (c - '0');
  }
  value = result;
  return true;
}

// A numeric field: octal text, or, when the first byte has its high bit set,
// a big-endian two's-complement number in the remaining bits (the base-256
// form that GNU tar and pax writers use for sizes beyond 8 GiB).
bool parseNumeric(std::string_view bytes, int64_t& value) {
  if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80) == 0) return parseOctal(bytes, value);
  const unsigned char invert = (static_cast<unsigned char>(bytes[0]) & 0x40) != 0 ? 0xff : 0x00;
  uint64_t magnitude = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]) ^ invert;
    if (i == 0) c &= 0x7f;
    if ((magnitude >> 56) != 0) return false;
    magnitude = (magnitude << 8) | c;
  }
  if ((magnitude >> 63) != 0) return false;
  value = invert != 0 ? ~static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Writers differ on whether header bytes are summed as signed or unsigned
// chars; both sums are accepted, each with the checksum field as spaces.
bool checksumMatches(const char* block) {
  int64_t stored = 0;
  if (!parseOctal(field(block, kChecksum), stored)) return false;
  int64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const bool inField = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const char c = inField ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return stored == unsignedSum || stored == signedSum;
}

// The name field, with the ustar prefix in front when the header is ustar
// (GNU headers keep other data where the prefix would be).
std::string headerName(const char* block) {
  std::string name = cString(field(block, kName));
  if (field(block, kMagic).substr(0, 6) != std::string_view("ustar\0", 6)) return name;
  const bool star = field(block, kStarTrailer) == std::string_view("tar\0", 4);
  const std::string prefix = cString(field(block, star ? kStarPrefix : kPrefix));
  if (prefix.empty()) return name;
  return prefix + "/" + name;
}

bool parseDecimal(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  int64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (result > (INT64_MAX - (c - '0')) / 10) return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

// What the extension records in front of an entry say about it.
struct Pending {
  bool pax = false;
  bool longName = false;
  bool longLink = false;
  std::optional<std::string> path;      // pax "path" or GNU "L"
  std::optional<std::string> linkPath;  // pax "linkpath" or GNU "K"
  std::optional<std::string> paxPath;
  std::optional<std::string> paxLinkPath;
  std::optional<int64_t> paxSize;

  bool any() const { return pax || longName || longLink; }
};

// Records are "<length> <keyword>=<value>\n", the decimal length counting the
// whole record; an empty value removes what an earlier header set.
Status parsePaxRecords(std::string_view data, Pending& pending) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    int64_t length = 0;
    if (space == std::string_view::npos || !parseDecimal(data.substr(0, space), length) ||
        length < static_cast<int64_t>(space) + 4 || length > static_cast<int64_t>(data.size()) ||
        data[length - 1] != '\n') {
      return fail("tar: invalid pax record");
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return fail("tar: invalid pax record");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return fail("tar: invalid pax record");
      auto& slot = key == "path" ? pending.paxPath : pending.paxLinkPath;
      if (value.empty()) {
        slot.reset();
      } else {
        slot = std::string(value);
      }
    } else if (key == "size") {
      int64_t size = 0;
      if (value.empty()) {
        pending.paxSize.reset();
      } else if (!parseDecimal(value, size)) {
        return fail("tar: invalid pax size record");
      } else {
        pending.paxSize = size;
      }
    } else if (key.starts_with("GNU.sparse.")) {
      // The stored content of a pax sparse file is a map plus data, not the
      // file's bytes: it must never pass for a regular file.
      return fail("tar: sparse files are not supported");
    }
  }
  return {};
}

}  // namespace

Status TarReader::readBlock(char* block, bool& atEnd) {
  atEnd = false;
  size_t have = 0;
  while (have < kBlockSize) {
    auto got = source_.read(block + have, kBlockSize - have);
    if (!got) return fail(got.error());
    if (*got == 0) {
      if (have == 0) {
        atEnd = true;
        return {};
      }
      return fail(truncated());
    }
    have += *got;
  }
  return {};
}

Status TarReader::skip(int64_t bytes) {
  char scratch[16 * 1024];
  while (bytes > 0) {
    auto got = source_.read(scratch, static_cast<size_t>(std::min<int64_t>(bytes, sizeof scratch)));
    if (!got) return fail(got.error());
    if (*got == 0) return fail(truncated());
    bytes -= static_cast<int64_t>(*got);
  }
  return {};
}

Result<std::string> TarReader::readExtension(int64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  size_t have = 0;
  while (have < data.size()) {
    auto got = source_.read(data.data() + have, data.size() - have);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(truncated());
    have += *got;
  }
  if (auto padded = skip((kBlockSize - size % kBlockSize) % kBlockSize); !padded) return fail(padded.error());
  return data;
}

Result<size_t> TarReader::read(void* buffer, size_t size) {
  if (remaining_ == 0 || size == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(size)));
  auto got = source_.read(buffer, want);
  if (!got) return fail(got.error());
  if (*got == 0) return fail(truncated());
  remaining_ -= static_cast<int64_t>(*got);
  return *got;
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (ended_) return std::optional<TarEntry>();
  if (auto skipped = skip(remaining_); !skipped) return fail(skipped.error());
  remaining_ = 0;
  if (auto skipped = skip(padding_); !skipped) return fail(skipped.error());
  padding_ = 0;

  Pending pending;
  char block[kBlockSize];
  for (;;) {
    bool atEnd = false;
    if (auto got = readBlock(block, atEnd); !got) return fail(got.error());
    if (!atEnd && isZeroBlock(block)) {
      // The end marker is two zero blocks; a stream that stops after the
      // first is accepted as tar(1) accepts it.
      if (auto got = readBlock(block, atEnd); !got) return fail(got.error());
      if (!atEnd && !isZeroBlock(block)) return fail("tar: invalid end-of-archive marker");
      atEnd = true;
    }
    if (atEnd) {
      if (pending.any()) return fail("tar: extended header without a following entry");
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (!checksumMatches(block)) return fail("tar: invalid header checksum");
    int64_t size = 0;
    if (!parseNumeric(field(block, kSize), size)) return fail("tar: invalid size field");
    const char typeFlag = block[kTypeFlagOffset];

    if (typeFlag == 'x' || typeFlag == 'L' || typeFlag == 'K') {
      bool& seen = typeFlag == 'x' ? pending.pax : typeFlag == 'L' ? pending.longName : pending.longLink;
      if (seen) return fail("tar: repeated extended header");
      seen = true;
      if (size < 0) return fail("tar: invalid size field");
      if (size > kMaxTarExtensionSize) {
        return fail("tar: extended header of " + std::to_string(size) + " bytes exceeds the " +
                    std::to_string(kMaxTarExtensionSize) + "-byte limit");
      }
      auto data = readExtension(size);
      if (!data) return fail(data.error());
      if (typeFlag == 'x') {
        if (auto parsed = parsePaxRecords(*data, pending); !parsed) return fail(parsed.error());
      } else if (typeFlag == 'L') {
        pending.path = cString(*data);
      } else {
        pending.linkPath = cString(*data);
      }
      continue;
    }

    TarEntry entry;
    entry.name = pending.paxPath ? *pending.paxPath : pending.path ? *pending.path : headerName(block);
    entry.linkName = pending.paxLinkPath ? *pending.paxLinkPath
                     : pending.linkPath  ? *pending.linkPath
                                         : cString(field(block, kLinkName));
    entry.typeFlag = typeFlag;
    entry.size = pending.paxSize ? *pending.paxSize : size;
    // A negative size (base-256 allows one) has no content; the caller
    // refuses such an entry anyway.
    remaining_ = std::max<int64_t>(entry.size, 0);
    padding_ = (kBlockSize - remaining_ % kBlockSize) % kBlockSize;
    return std::optional<TarEntry>(std::move(entry));
  }
}

}  // namespace vantrel
