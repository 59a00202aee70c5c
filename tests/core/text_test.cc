#include "core/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(QuoteTest, EscapesLikeMessagesNeed) {
  static const struct {
    std::string input;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"LICENSE", "\"LICENSE\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},         // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},                // invalid byte
      {"\xc2\x85", "\"\\u0085\""},                // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},            // line separator
      {"\xe2\x82", "\"\\xe2\\x82\""},             // truncated sequence
      {"LICENSE\xc2\xa0", "\"LICENSE\\u00a0\""},  // no-break space
      {"a\xe3\x80\x80", "\"a\\u3000\""},          // ideographic space
      {"\xcd\xb8", "\"\\u0378\""},                // unassigned
      {"\xd8\x9c"
       "abc",
       "\"\\u061cabc\""},                                    // Arabic letter mark, a direction mark
      {"\xe1\xa0\x8e", "\"\\u180e\""},                       // Mongolian vowel separator
      {"\xd8\x80", "\"\\u0600\""},                           // Arabic number sign
      {"\xf0\x93\x90\xb0", "\"\\U00013430\""},               // Egyptian hieroglyph format control
      {"a\xf3\xa0\x80\xb2", "\"a\\U000e0032\""},             // tag character
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u2066x\\u2069\""},  // isolates
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.quoted) << c.input;
}

// Paths and other outside text in messages: every message stays one
// printable line, and an ordinary path is printed exactly as it is.
TEST(EscapeNonPrintableTest, KeepsOrdinaryPathsAndEscapesTheRest) {
  static const struct {
    std::string input;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"/home/u/.cache/vantrel/0.8.1", "/home/u/.cache/vantrel/0.8.1"},
      {"/srv/my cache/0.8.1", "/srv/my cache/0.8.1"},                      // a blank is ordinary
      {"/srv/\"q\"\\b", "/srv/\"q\"\\b"},                                  // no quoting, no added quotes
      {"/srv/caf\xc3\xa9/\xe6\x97\xa5", "/srv/caf\xc3\xa9/\xe6\x97\xa5"},  // printable UTF-8
      {"/a\nvantrel: forged", "/a\\nvantrel: forged"},                     // newline
      {"/a\r\n", "/a\\r\\n"},
      {"/a\tb", "/a\\tb"},                  // tab
      {"/a\x1b[31mred", "/a\\x1b[31mred"},  // ESC of a terminal sequence
      {std::string("/a\0b", 4), "/a\\x00b"},
      {"/a\x7f", "/a\\x7f"},
      {"/a\xff\xfe", "/a\\xff\\xfe"},   // invalid UTF-8
      {"/a\xc3", "/a\\xc3"},            // truncated sequence
      {"/a\xc2\x85", "/a\\u0085"},      // NEL, a C1 line break
      {"/a\xe2\x80\xa8", "/a\\u2028"},  // line separator
      {"/a\xe2\x80\xae", "/a\\u202e"},  // right-to-left override
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.input));
    EXPECT_EQ(escapeNonPrintable(c.input), c.escaped);
    // What comes out is already printable: escaping it again changes nothing,
    // which is what lets the error line be escaped once more as a whole.
    EXPECT_EQ(escapeNonPrintable(c.escaped), c.escaped);
    // quote() uses the very same escapes inside its quotes.
    if (c.input.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(quote(c.input), "\"" + c.escaped + "\"");
    }
  }
}

TEST(CutTextTest, CutsWithAVisibleMarkAndNeverHalvesACharacter) {
  const std::string mark(kCutMark);
  EXPECT_EQ(cutText("short", 20), "short");
  EXPECT_EQ(cutText(std::string(20, 'a'), 20), std::string(20, 'a'));
  EXPECT_EQ(cutText(std::string(21, 'a'), 20), std::string(12, 'a') + mark);
  // "\u20AC" is three bytes; it would straddle the twelfth byte.
  EXPECT_EQ(cutText(std::string(11, 'a') + "\u20AC" + std::string(10, 'b'), 20), std::string(11, 'a') + mark);
  const std::string cut = cutText(std::string(100, 'x'), 20);
  EXPECT_EQ(cutText(cut, 20), cut);
}

TEST(CutTextTest, ALineStaysWithinOnePipeWriteWithItsNewline) {
  const std::string fits = std::string(maxLineBytes - 1, 'a') + "\n";
  EXPECT_EQ(boundedLine(fits), fits);
  const std::string line = boundedLine("vantrel: " + std::string(9000, 'a') + "\n");
  EXPECT_EQ(line.size(), maxLineBytes);
  EXPECT_TRUE(line.ends_with(std::string(kCutMark) + "\n"));
  EXPECT_TRUE(line.starts_with("vantrel: aaa"));
}

TEST(HexTest, RoundTripAndStrictDecoding) {
  const std::vector<uint8_t> bytes = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hexEncode(bytes), "00abff10");
  auto decoded = hexDecode("00ABff10");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, bytes);
  EXPECT_EQ(hexDecode("abc").error().message(), "odd length hex string");
  EXPECT_EQ(hexDecode("zz").error().message(), "invalid hex byte \"z\" at offset 0");
  EXPECT_TRUE(hexDecode("").has_value());
}

TEST(FieldsTest, SplitsAtRunsOfUnicodeWhiteSpace) {
  // NO-BREAK SPACE, EM SPACE and IDEOGRAPHIC SPACE separate like ASCII blanks.
  const auto fields = splitFields(
      "  a\t\xc2\xa0 b\xe2\x80\x83"
      "c\r\n\xe3\x80\x80");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "a");
  EXPECT_EQ(fields[1], "b");
  EXPECT_EQ(fields[2], "c");
  EXPECT_TRUE(splitFields(" \t ").empty());
  // A byte that is not valid UTF-8 is not white space.
  EXPECT_EQ(splitFields("a\xa0"
                        "b")
                .size(),
            1u);
}

TEST(CaseTest, SimpleLowerAndFoldAgainstAscii) {
  EXPECT_EQ(unicodeLower("LICENSE"), "license");
  EXPECT_EQ(unicodeLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  static const struct {
    std::string name;
    bool equal;
  } cases[] = {
      {"ZELK_ASSETS_DIR", true},
      {"zelk_assets_dir", true},
      {"Zel\xe2\x84\xaa_ASSETS_DIR", true},  // KELVIN SIGN for K
      {"ZELK_A\xc5\xbfSETS_DIR", true},      // LONG S for S
      {"ZELK_ASSETS_DIRS", false},
      {"ZELK_ASSETS_DI", false},
      {"XZELK_ASSETS_DIR", false},
      {"ZELK-ASSETS_DIR", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFoldAscii(c.name, "ZELK_ASSETS_DIR"), c.equal) << c.name;
}

TEST(DurationTest, WholeSecondsInSecondsTheRestInMilliseconds) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0s"}, {1000, "1s"}, {120000, "120s"}, {1, "1ms"}, {1500, "1500ms"}, {999, "999ms"}};
  for (const auto& c : cases) EXPECT_EQ(describeDuration(c.ms), c.text) << c.ms;
}

TEST(TrimBlanksTest, DropsSpacesTabsAndLineEndsAtBothEndsOnly) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""}, {" \t\r\n", ""}, {"5", "5"}, {" \t5\r\n", "5"}, {"a b\tc", "a b\tc"}, {"\v5\f", "\v5\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimBlanks(c.text), c.trimmed) << quote(c.text);
}

}  // namespace
}  // namespace vantrel
