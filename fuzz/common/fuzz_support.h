// Helpers shared by the fuzz targets: the failure that libFuzzer reports, and
// a UTF-8 decoder written straight from Unicode's table of well-formed byte
// sequences, against which the launcher's own decoder is judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <source_location>
#include <string_view>

namespace vantrel::fuzzing {

/// Stops the run with a crash report when a property does not hold, naming
/// the line of the property.
inline void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  __builtin_trap();
}

/// The code point of the well-formed UTF-8 sequence at `text[pos]`, with
/// `length` set to its bytes; -1 with `length` 1 when the bytes there are not
/// a well-formed sequence (Unicode, table "Well-Formed UTF-8 Byte Sequences").
inline int32_t wellFormedRune(std::string_view text, size_t pos, size_t& length) {
  const auto byte = [&](size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
  length = 1;
  const int lead = byte(0);
  if (lead < 0x80) return lead;
  // The range of the second byte depends on the lead byte; every later byte
  // is 80..BF.
  size_t size = 0;
  int low = 0x80;
  int high = 0xBF;
  if (within(lead, 0xC2, 0xDF)) {
    size = 2;
  } else if (within(lead, 0xE0, 0xEF)) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (within(lead, 0xF0, 0xF4)) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  if (!within(byte(1), low, high)) return -1;
  for (size_t i = 2; i < size; ++i) {
    if (!within(byte(i), 0x80, 0xBF)) return -1;
  }
  int32_t rune = lead & (0xFF >> (size + 1));
  for (size_t i = 1; i < size; ++i) rune = rune << 6 | (byte(i) & 0x3F);
  length = size;
  return rune;
}

}  // namespace vantrel::fuzzing
