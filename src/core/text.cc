#include "core/text.h"

#include <locale.h>
#include <cstdio>
#include <cwctype>

namespace vantrel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, uint8_t byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Format characters (general category Cf): invisible, and some of them
// reorder the text around them (direction marks, embeddings and isolates),
// so that a name could be made to look like another. The C library counts
// them as printable.
constexpr struct {
  int32_t first;
  int32_t last;
} kFormatCharacters[] = {
    {0xAD, 0xAD},        // soft hyphen
    {0x600, 0x605},      // Arabic number signs
    {0x61C, 0x61C},      // Arabic letter mark
    {0x6DD, 0x6DD},      // Arabic end of ayah
    {0x70F, 0x70F},      // Syriac abbreviation mark
    {0x890, 0x891},      // Arabic currency marks above
    {0x8E2, 0x8E2},      // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width characters, direction marks
    {0x202A, 0x202E},    // embeddings and overrides
    {0x2060, 0x206F},    // invisible operators, isolates
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
};

// Code points that are valid but should not appear raw in a one-line message.
bool nonPrintableRune(int32_t rune) {
  if (rune >= 0x80 && rune <= 0x9F) return true;      // C1 controls
  if (rune == 0x2028 || rune == 0x2029) return true;  // line and paragraph separators
  for (const auto& range : kFormatCharacters) {
    if (rune >= range.first && rune <= range.last) return true;
  }
  if ((rune & 0xFFFE) == 0xFFFE) return true;         // noncharacters U+xxFFFE/F
  if (rune >= 0xE000 && rune <= 0xF8FF) return true;  // private use
  if (rune >= 0xF0000) return true;                   // supplementary private use
  return false;
}

// Printable in the sense of quote(): letters, marks, numbers, punctuation and
// symbols. Spaces other than U+0020 are escaped too, so that a name with a
// no-break space never looks like the plain name in a message.
bool printableRune(int32_t rune) {
  if (nonPrintableRune(rune) || isUnicodeSpace(rune)) return false;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 == nullptr || iswprint_l(static_cast<wint_t>(rune), utf8) != 0;
}

// The escaping shared by quote() and escapeNonPrintable(); `forQuoting` adds
// the escapes for the quote and the backslash that a quoted string needs.
void appendEscaped(std::string& out, std::string_view text, bool forQuoting) {
  for (size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
        case '\\':
          if (forQuoting) out += '\\';
          out += static_cast<char>(byte);
          break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            appendHexByte(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++pos;
      continue;
    }
    size_t length = 0;
    const int32_t rune = decodeUtf8(text, pos, length);
    if (rune < 0) {
      appendHexByte(out, byte);
    } else if (!printableRune(rune)) {
      char buffer[16];
      snprintf(buffer, sizeof buffer, rune > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(rune));
      out += buffer;
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string escapeNonPrintable(std::string_view text) {
  // Paths are almost always plain printable ASCII; they need no work at all.
  bool plain = true;
  for (char c : text) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  appendEscaped(out, text, false);
  return out;
}

std::string cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t keep = limit - kCutMark.size();
  // Back to the start of a UTF-8 sequence, so that no character is halved.
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
  return std::string(text.substr(0, keep)) + std::string(kCutMark);
}

std::string boundedLine(std::string_view line) {
  if (line.size() <= maxLineBytes) return std::string(line);
  const bool newline = line.ends_with('\n');
  return cutText(line.substr(0, line.size() - (newline ? 1 : 0)), maxLineBytes - (newline ? 1 : 0)) +
         (newline ? "\n" : "");
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  return out;
}

Result<std::vector<uint8_t>> hexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Invalid characters are reported before an odd length, wherever they are,
  // so that the message names the first bad byte.
  for (size_t i = 0; i < text.size(); ++i) {
    if (value(text[i]) < 0) {
      return fail("invalid hex byte " + quote(text.substr(i, 1)) + " at offset " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return fail("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(value(text[i]) << 4 | value(text[i + 1])));
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string describeDuration(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

int32_t decodeUtf8(std::string_view text, size_t pos, size_t& length) {
  length = 1;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return lead;
  size_t need;
  int32_t rune;
  int32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return -1;
  }
  if (pos + need >= text.size()) return -1;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char next = at(pos + i);
    if ((next & 0xC0) != 0x80) return -1;
    rune = rune << 6 | (next & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  length = need + 1;
  return rune;
}

void appendUtf8(std::string& out, int32_t rune) {
  const auto r = static_cast<uint32_t>(rune);
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isUnicodeSpace(int32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    const int32_t rune = decodeUtf8(text, pos, length);
    if (isUnicodeSpace(rune)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string unicodeLower(std::string_view text) {
  // The C library's wide-character tables carry Unicode's simple mappings;
  // the C.UTF-8 locale is built into glibc, so no locale files are needed.
  // Pure ASCII is the common case (tokens, digests, names): it needs no
  // locale, and loading one costs a launch several file reads.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return asciiLower(text);
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    const int32_t rune = decodeUtf8(text, pos, length);
    if (rune < 0) {
      out += text[pos];
    } else if (rune < 0x80) {
      out += static_cast<char>(rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune);
    } else {
      const auto lowered = utf8 != nullptr ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(rune), utf8)) : rune;
      appendUtf8(out, lowered);
    }
    pos += length;
  }
  return out;
}

bool equalFoldAscii(std::string_view name, std::string_view asciiTarget) {
  size_t pos = 0;
  for (char wanted : asciiTarget) {
    if (pos >= name.size()) return false;
    size_t length = 0;
    const int32_t rune = decodeUtf8(name, pos, length);
    pos += length;
    const char lower = static_cast<char>(wanted >= 'A' && wanted <= 'Z' ? wanted - 'A' + 'a' : wanted);
    if (lower >= 'a' && lower <= 'z') {
      const char upper = static_cast<char>(lower - 'a' + 'A');
      if (rune == lower || rune == upper) continue;
      if (lower == 'k' && rune == 0x212A) continue;  // KELVIN SIGN
      if (lower == 's' && rune == 0x017F) continue;  // LATIN SMALL LETTER LONG S
      return false;
    }
    if (rune != static_cast<unsigned char>(wanted)) return false;
  }
  return pos == name.size();
}

Result<bool> parseSwitch(std::string_view variable, std::string_view value) {
  if (value.empty() || value == "0") return false;
  if (value == "1") return true;
  return fail("invalid " + std::string(variable) + ": neither 0 nor 1: " + quote(value));
}

}  // namespace vantrel
