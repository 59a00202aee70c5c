// Small text helpers shared by every subsystem: quote(), with which messages
// show names, escapeNonPrintable(), with which they show paths, hexadecimal,
// and Unicode facts that the formats need (white space, simple case mapping),
// on UTF-8 byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

/// Double-quoted form of `text` with backslash escapes for quotes,
/// backslashes and non-printable characters: control bytes as \a \b \f \n \r
/// \t \v or \xNN, bytes that are not valid UTF-8 as \xNN, non-printable code
/// points (C1 controls, U+2028/U+2029, byte order mark, ...) as \uNNNN.
/// Printable UTF-8 stays as it is. Messages show every name through this, so
/// that no name can pass for other text.
std::string quote(std::string_view text);

/// `text` with the escapes of quote() for everything that is not printable,
/// but without the surrounding quotes and with quotes and backslashes left
/// as they are: an ordinary path comes back unchanged, and any text comes
/// back as one printable line. This is how a path or other outside text
/// enters a message. Applying it twice changes nothing more.
std::string escapeNonPrintable(std::string_view text);

/// The visible mark at the end of a text that was cut short.
inline constexpr std::string_view kCutMark = "...(cut)";

/// `text` when it is at most `limit` bytes long (`limit` greater than the
/// mark); else its first bytes, never half a UTF-8 sequence, followed by
/// kCutMark, at most `limit` bytes in all. Cutting twice changes nothing
/// more.
std::string cutText(std::string_view text, size_t limit);

/// PIPE_BUF on Linux: a write of at most this many bytes to a pipe is never
/// mixed with other writers' bytes.
inline constexpr size_t maxLineBytes = 4096;

/// `line` (ending in a newline) cut by cutText to maxLineBytes with its
/// newline kept: the last bound of every line the launcher writes, so that
/// no line of one launcher interleaves with another's.
std::string boundedLine(std::string_view line);

/// Lower-case hexadecimal digits, high nibble first.
std::string hexEncode(std::span<const uint8_t> bytes);

/// Decodes hexadecimal digits of either case. Fails on an odd length
/// ("odd length hex string") or a non-hexadecimal character
/// (`"invalid hex byte " + quote(character) + " at offset <offset>"`).
Result<std::vector<uint8_t>> hexDecode(std::string_view text);

/// A duration in milliseconds as a message shows it: "15s" for whole
/// seconds, "1500ms" otherwise.
std::string describeDuration(int64_t ms);

/// `text` without the spaces, tabs, carriage returns and line feeds at
/// either end (the blanks around a header value or a field).
std::string_view trimBlanks(std::string_view text);

/// ASCII-only lower-casing (other bytes unchanged).
std::string asciiLower(std::string_view text);

/// Decodes one UTF-8 code point at `text[pos]`; sets `length` to the bytes
/// used. Invalid or truncated sequences yield -1 with length 1.
int32_t decodeUtf8(std::string_view text, size_t pos, size_t& length);

/// Appends the UTF-8 encoding of `rune` (which must be a valid scalar value).
void appendUtf8(std::string& out, int32_t rune);

/// Unicode White_Space (the characters that separate fields in text formats).
bool isUnicodeSpace(int32_t rune);

/// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view text);

/// Unicode simple lower-case mapping of every code point; invalid bytes stay.
std::string unicodeLower(std::string_view text);

/// True when `name` equals `asciiTarget` under Unicode simple case folding.
/// `asciiTarget` must be ASCII. Besides the ASCII letters of either case,
/// U+212A KELVIN SIGN folds to "k" and U+017F LATIN SMALL LETTER LONG S to "s".
bool equalFoldAscii(std::string_view name, std::string_view asciiTarget);

/// The value of an on/off setting named `variable`: "" and "0" are off, "1"
/// is on; every other value fails with
/// `"invalid " + variable + ": neither 0 nor 1: " + quote(value)`.
[[nodiscard]] Result<bool> parseSwitch(std::string_view variable, std::string_view value);

}  // namespace vantrel
