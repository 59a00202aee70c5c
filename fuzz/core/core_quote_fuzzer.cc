// Quotes arbitrary bytes as messages do and holds the result to what a
// message line needs:
//   - it is one line of valid UTF-8 between double quotes, with no control
//     character, no white space but the blank, and nothing invisible or
//     direction-changing: every character left as it is is a letter, mark,
//     number, punctuation or symbol by Unicode's tables (ICU);
//   - it reads back to exactly the input (so two names never quote alike),
//     and only what needs an escape has one: printable text stays as it is;
//   - quoting works character by character: the quoted halves of an input
//     cut between two characters make up the quoted whole.
// It also checks the launcher's UTF-8 decoder against Unicode's table of
// well-formed sequences.
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.h"
#include "core/text.h"

using vantrel::fuzzing::require;
using vantrel::fuzzing::wellFormedRune;

namespace {

// Letters, marks, numbers, punctuation and symbols: what may stand unescaped.
bool graphic(int32_t rune) {
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(rune) & kGraphic) != 0;
}

// The C library's tables may be of an older Unicode than ICU's: a character
// assigned since then is unassigned there, and escaping it is right too.
bool assignedBefore15(int32_t rune) {
  UVersionInfo age;
  u_charAge(rune, age);
  return age[0] != 0 && age[0] < 15;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // escapes are written in lower case only
}

// Reads `digits` lower-case hexadecimal digits at `text[pos]`.
int32_t hexNumber(std::string_view text, size_t pos, size_t digits) {
  require(pos + digits <= text.size());
  int32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int digit = hexValue(text[pos + i]);
    require(digit >= 0);
    value = value << 4 | digit;
  }
  return value;
}

// Reads a quoted form back into the bytes it stands for, requiring every
// escape to be one that was needed. `hexEscaped` gets the offsets of the
// bytes written as \xNN.
std::string unquote(std::string_view quoted, std::vector<size_t>& hexEscaped) {
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string bytes;
  for (size_t pos = 0; pos < inner.size();) {
    size_t length = 0;
    const int32_t rune = wellFormedRune(inner, pos, length);
    require(rune >= 0);
    if (rune != '\\') {
      require(rune != '"');
      require(rune == ' ' || (rune > ' ' && rune < 0x7F) || (rune >= 0x80 && graphic(rune)));
      bytes.append(inner.substr(pos, length));
      pos += length;
      continue;
    }
    require(pos + 1 < inner.size());
    const char kind = inner[pos + 1];
    pos += 2;
    switch (kind) {
      case '"': bytes += '"'; break;
      case '\\': bytes += '\\'; break;
      case 'a': bytes += '\a'; break;
      case 'b': bytes += '\b'; break;
      case 'f': bytes += '\f'; break;
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case 'v': bytes += '\v'; break;
      case 'x': {
        // A control byte without a short escape, or a byte that does not
        // begin a well-formed sequence (checked against the input).
        const int32_t value = hexNumber(inner, pos, 2);
        pos += 2;
        require(value < 0x07 || (value > 0x0D && value < 0x20) || value == 0x7F || value >= 0x80);
        hexEscaped.push_back(bytes.size());
        bytes += static_cast<char>(value);
        break;
      }
      case 'u':
      case 'U': {
        const size_t digits = kind == 'u' ? 4 : 8;
        const int32_t value = hexNumber(inner, pos, digits);
        pos += digits;
        require(value >= 0x80 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF));
        require((value > 0xFFFF) == (kind == 'U'));
        require(!graphic(value) || !assignedBefore15(value));
        vantrel::appendUtf8(bytes, value);
        break;
      }
      default: require(false);
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The launcher's decoder agrees with the table of well-formed sequences at
  // every position, and escaped input bytes are exactly the ill-formed ones.
  std::vector<size_t> boundaries = {0};
  for (size_t pos = 0; pos < input.size();) {
    size_t expectedLength = 0;
    size_t length = 0;
    const int32_t expected = wellFormedRune(input, pos, expectedLength);
    require(vantrel::decodeUtf8(input, pos, length) == expected && length == expectedLength);
    pos += length;
    boundaries.push_back(pos);
  }

  const std::string quoted = vantrel::quote(input);
  std::vector<size_t> hexEscaped;
  require(unquote(quoted, hexEscaped) == input);
  for (size_t offset : hexEscaped) {
    size_t length = 0;
    require(static_cast<unsigned char>(input[offset]) < 0x80 || wellFormedRune(input, offset, length) < 0);
  }

  // Cut between two characters, chosen by the input.
  const size_t cut = boundaries[size == 0 ? 0 : data[0] % boundaries.size()];
  const std::string left = vantrel::quote(input.substr(0, cut));
  const std::string right = vantrel::quote(input.substr(cut));
  require(left.substr(0, left.size() - 1) + right.substr(1) == quoted);
  return 0;
}
