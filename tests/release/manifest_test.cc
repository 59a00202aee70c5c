#include "release/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "https_fixture.h"
#include "support/files.h"

namespace vantrel {
namespace {

using testing::ResponseRule;

const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDigestBUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

std::string describe(const Result<ChecksumManifest>& parsed) {
  if (!parsed) return "error: " + parsed.error().message();
  std::string text;
  for (const auto& [name, digest] : *parsed) text += "[" + name + "]=" + digest + ";";
  return text;
}

TEST(ChecksumManifestTest, ParsesTheChecksumToolFormatStrictly) {
  static const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"\n\n  \n", ""},
      {kDigestA + "  asset.tar.gz\n", "[asset.tar.gz]=" + kDigestA + ";"},
      {kDigestA + "  asset.tar.gz", "[asset.tar.gz]=" + kDigestA + ";"},  // no final line feed
      {kDigestBUpper + " asset\n", "[asset]=" + kDigestB + ";"},          // stored lower-cased
      {kDigestA + " *asset\n", "[asset]=" + kDigestA + ";"},              // binary-mode marker
      {kDigestA + " **asset\n", "[*asset]=" + kDigestA + ";"},            // only one star goes
      {kDigestA + " *\n", "[]=" + kDigestA + ";"},                        // a lone star
      {kDigestA + "\tasset\r\n" + kDigestB + " other\r\n", "[asset]=" + kDigestA + ";[other]=" + kDigestB + ";"},
      {"  " + kDigestA + " \t asset  \n", "[asset]=" + kDigestA + ";"},  // surrounding blanks
      {kDigestA + "\u00a0asset\n", "[asset]=" + kDigestA + ";"},         // no-break space
      {kDigestA + "\u2003asset\u3000\n", "[asset]=" + kDigestA + ";"},   // em and ideographic space
      {kDigestA + "\vasset\f\n", "[asset]=" + kDigestA + ";"},
      {kDigestA + " asset extra\n" + kDigestB + "\nlonely\n", ""},  // 3 and 1 fields skipped
      {kDigestA + " Asset\n" + kDigestB + " asset\n", "[Asset]=" + kDigestA + ";[asset]=" + kDigestB + ";"},
      {kDigestA + " ./asset\n", "[./asset]=" + kDigestA + ";"},                           // names are not cleaned
      {kDigestA + " asset\n" + kDigestA + " asset\n", "[asset]=" + kDigestA + ";"},       // listed twice
      {kDigestB + " asset\n" + kDigestBUpper + " asset\n", "[asset]=" + kDigestB + ";"},  // differs in case only
      {kDigestA + " asset\n" + kDigestB + " asset\n", "error: conflicting SHA-256 checksums for asset"},
      {kDigestA + " asset\n" + kDigestB + " *asset\n", "error: conflicting SHA-256 checksums for asset"},
      {"# checksums\n" + kDigestA + " asset\n", "error: invalid SHA-256 checksum for checksums"},
      {kDigestA + " asset\nSHA256 sums\n", "error: invalid SHA-256 checksum for sums"},
      {kDigestA.substr(1) + " asset\n", "error: invalid SHA-256 checksum for asset"},
      {kDigestA + "0 asset\n", "error: invalid SHA-256 checksum for asset"},
      // A name is the host's text: what would break the message's line or
      // drive a terminal is escaped.
      {kDigestA + "0 as\x1b[2Jset\xff\n", "error: invalid SHA-256 checksum for as\\x1b[2Jset\\xff"},
      {kDigestA + " a\x01\n" + kDigestB + " a\x01\n", "error: conflicting SHA-256 checksums for a\\x01"},
      {std::string(63, 'a') + "g other\n" + kDigestA + " asset\n",
       "error: invalid SHA-256 checksum for other: invalid hex byte \"g\" at offset 63"},
      // Lower-casing is Unicode's: the Kelvin sign becomes "k", which makes
      // 64 bytes that are not hexadecimal.
      {std::string(63, 'a') + "\u212a asset\n",
       "error: invalid SHA-256 checksum for asset: invalid hex byte \"k\" at offset 63"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parseChecksumManifest(c.body)), c.expected) << c.body;
}

TEST(ChecksumManifestTest, AHexErrorIsKeptAsTheCause) {
  auto parsed = parseChecksumManifest(std::string(64, 'z') + " asset\n");
  ASSERT_FALSE(parsed.has_value());
  ASSERT_NE(parsed.error().cause(), nullptr);
  EXPECT_EQ(parsed.error().cause()->message(), "invalid hex byte \"z\" at offset 0");
}

TEST(VerifyChecksumTest, ComparesTheFileDigest) {
  testing::ScopedTempDir dir;
  const std::string path = dir.at("file");
  testing::writeFile(path, "release archive");
  const std::string actual = testing::sha256Hex("release archive");
  std::string upper = actual;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  static const struct {
    std::string expected;
    std::string error;
  } cases[] = {
      {actual, ""},
      {upper, ""},
      {kDigestA, "checksum mismatch: expected " + kDigestA + ", got " + actual},
      {kDigestBUpper, "checksum mismatch: expected " + kDigestB + ", got " + actual},
      {actual.substr(2), "invalid SHA-256 checksum length"},
      {"", "invalid SHA-256 checksum length"},
      {std::string(64, 'x'), "invalid SHA-256 checksum: invalid hex byte \"x\" at offset 0"},
  };
  for (const auto& c : cases) {
    auto verified = verifyChecksum(path, c.expected);
    EXPECT_EQ(verified ? "" : verified.error().message(), c.error) << c.expected;
  }
  auto missing = verifyChecksum(dir.at("missing"), actual);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.at("missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ENOENT));
}

class FetchChecksumsTest : public testing::HttpsTest {
 protected:
  std::string fetch(const std::string& target) { return describe(fetchChecksums(target)); }
};

TEST_F(FetchChecksumsTest, FetchesAndParses) {
  serve("checksums.txt", kDigestBUpper + "  *asset.tar.gz\n");
  EXPECT_EQ(fetch(url("/checksums.txt")), "[asset.tar.gz]=" + kDigestB + ";");
  host_->setRedirectChain("/moved", 2, url("/checksums.txt"));
  EXPECT_EQ(fetch(url("/moved")), "[asset.tar.gz]=" + kDigestB + ";");
}

TEST_F(FetchChecksumsTest, FailuresBeforeParsing) {
  EXPECT_EQ(fetch("http://" + host_->hostAndPort() + "/checksums.txt"),
            "error: refusing non-https URL: http://" + host_->hostAndPort() + "/checksums.txt");
  EXPECT_EQ(host_->totalRequests(), 0);
  EXPECT_EQ(fetch(url("/missing.txt")), "error: HTTP 404 for " + url("/missing.txt"));
  ResponseRule partial;
  partial.status = 206;
  partial.body = kDigestA + " asset\n";
  host_->setRule("/partial.txt", partial);
  EXPECT_EQ(fetch(url("/partial.txt")), "error: HTTP 206 for " + url("/partial.txt"));
  host_->setRedirectChain("/loop", 6, url("/checksums.txt"));
  EXPECT_EQ(fetch(url("/loop")), "error: Get \"" + url("/checksums.txt") + "\": too many redirects");
}

TEST_F(FetchChecksumsTest, OneMebibyteIsTheLimit) {
  const std::string entry = kDigestA + "  asset\n";
  std::string exact = entry;
  // Filler lines of one field are skipped by the parser.
  while (exact.size() < maxChecksumManifestSize) {
    const size_t room = maxChecksumManifestSize - exact.size();
    exact += room > 1000 ? std::string(999, 'f') + "\n" : std::string(room - 1, 'f') + "\n";
  }
  ASSERT_EQ(exact.size(), static_cast<size_t>(maxChecksumManifestSize));
  serve("exact.txt", exact);
  serve("over.txt", exact + "\n");
  EXPECT_EQ(fetch(url("/exact.txt")), "[asset]=" + kDigestA + ";");
  EXPECT_EQ(fetch(url("/over.txt")), "error: checksums.txt exceeds the 1 MiB safety limit");

  // No length is declared here: what arrives is counted.
  ResponseRule endless;
  endless.endless = true;
  host_->setRule("/endless.txt", endless);
  EXPECT_EQ(fetch(url("/endless.txt")), "error: checksums.txt exceeds the 1 MiB safety limit");
}

}  // namespace
}  // namespace vantrel
