/*
 * Runs compressed byte strings through a gzip reader, once with zlib and once with ISA-L, and
 * checks the plain bytes, the error text and the inflater that did the work. Each input goes
 * through decode(), which writes it to a file, opens that and drains it in reads of a chosen size,
 * so a test compares only the collected result. The parameterized tests hold each inflater to
 * fixed expectations, while the later ones use zlib's result as the yardstick for ISA-L. Tests
 * that need ISA-L skip themselves where the library cannot be loaded.
 */
#include "archive/gzip_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "support/archive/gzip_decode.h"
#include "support/archive/seed_archives.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::gzipCompress;
using testing::ScopedTempDir;

// Semi-compressible bytes, so that members span several input buffers.
std::string patterned(size_t size) {
  // An unsigned linear congruential generator, so overflow wraps and the bytes are the same on
  // every run. Bits 16 to 20 of the state pick one of 32 characters: the first state is
  // 3554416254, shifted 54236, modulo 32 it is 28, which gives ']'. Those bits repeat only after
  // 2^21 steps, so 700000 bytes hold few long matches and shrink mainly through Huffman coding.
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245 + 12345;
    data[i] = static_cast<char>((state >> 16) % 32 + 'A');
  }
  return data;
}

using Decoded = testing::DecodedGzip;

// Decompresses `compressed` from a file, `readSize` bytes per call. Every
// read must fill its buffer unless the stream ends or fails right after.
Decoded decode(const ScopedTempDir& dir, const std::string& compressed, GzipInflater inflater,
               size_t readSize = 10000) {
  // The file name is fixed, so decodes that share a directory must run one after another.
  testing::writeFile(dir.at("data.gz"), compressed);
  auto file = platformOpen(dir.at("data.gz"), O_RDONLY);
  // A failed open comes back in the error field, where the callers' comparisons of the error show
  // it.
  if (!file) return {"", file.error().message()};
  Decoded decoded = testing::decodeGzip(*file, inflater, readSize);
  // An EXPECT, because gtest's fatal assertions cannot be used in a function that returns a value.
  EXPECT_FALSE(decoded.shortReadInside) << "a short read before the end or an error";
  return decoded;
}

bool isalMissing() { return !isalInflateAvailable(); }
constexpr const char* kNoIsal = "ISA-L (libisal.so.2, Debian's libisal2) cannot be loaded here";

class GzipStreamTest : public ::testing::TestWithParam<GzipInflater> {
 protected:
  // A skip raised in SetUp() keeps gtest from running the test body, so the bodies need no check
  // of their own.
  void SetUp() override {
    if (GetParam() == GzipInflater::isal && isalMissing()) GTEST_SKIP() << kNoIsal;
  }
  Decoded decompress(const std::string& compressed) const { return decode(dir_, compressed, GetParam()); }

  ScopedTempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(BothInflaters, GzipStreamTest, ::testing::Values(GzipInflater::zlib, GzipInflater::isal),
                         [](const ::testing::TestParamInfo<GzipInflater>& param) {
                           // gtest needs unique parameter names. Everything but zlib is called
                           // "isal" here, so a third inflater would need its own branch.
                           return param.param == GzipInflater::zlib ? "zlib" : "isal";
                         });

TEST_P(GzipStreamTest, ConcatenatedMembersReadAsOneStream) {
  // Large enough that its compressed form, at about five bits a character, still runs to hundreds
  // of kilobytes.
  const std::string big = patterned(700000);
  struct Case {
    const char* what;
    std::string compressed;
    std::string plain;
  } cases[] = {
      {"one member", gzipCompress("hello"), "hello"},
      {"empty member", gzipCompress(""), ""},
      {"three members, one empty", gzipCompress("abc") + gzipCompress("") + gzipCompress("def"), "abcdef"},
      {"large members", gzipCompress(big, 1) + gzipCompress(big, 9), big + big},
      {"stored members", gzipCompress(big.substr(0, 200000), 0) + gzipCompress("z", 0), big.substr(0, 200000) + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded plain = decompress(c.compressed);
    // Checked first and fatally: after an error the bytes are only a prefix, and comparing them
    // would bury the cause.
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(plain.bytes, c.plain);
    // Correct bytes alone would not reveal that the other inflater had stepped in for the
    // requested one.
    EXPECT_EQ(plain.decodedBy, GetParam());
  }
}

TEST_P(GzipStreamTest, DamagedStreamsAreErrorsNeverShortReads) {
  const std::string good = gzipCompress(patterned(300000));
  std::string badCrc = good;
  // A gzip member ends in eight bytes, the CRC-32 and then the length, four each. Six from the end
  // is therefore the third CRC byte, and the length stays right, so only the checksum can fail.
  badCrc[badCrc.size() - 6] ^= 0x55;
  struct Case {
    std::string what;
    std::string compressed;
    std::string error;
  };
  // The zlib wrapper is built with an explicit length of 8, since its zero bytes would otherwise
  // end the string after three.
  std::vector<Case> cases = {
      {"not gzip", "this is a plain text file, not gzip data\n", "gzip: incorrect header check"},
      {"zlib wrapper", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), "gzip: incorrect header check"},
      {"empty file", "", "gzip: unexpected EOF"},
      {"header cut short", good.substr(0, 5), "gzip: unexpected EOF"},
      {"cut in the data", good.substr(0, good.size() / 2), "gzip: unexpected EOF"},
      {"trailer cut short", good.substr(0, good.size() - 3), "gzip: unexpected EOF"},
      {"second member cut short", good + good.substr(0, 100), "gzip: unexpected EOF"},
      {"trailing garbage", good + "garbage", "gzip: incorrect header check"},
      {"wrong checksum", badCrc, "gzip: incorrect data check"},
  };
  for (const auto& damaged : testing::damagedGzipMembers()) {
    cases.push_back({damaged.what, damaged.bytes, damaged.error});
    // Behind a good member, whose bytes have been handed out already.
    cases.push_back({damaged.what + " in a second member", good + damaged.bytes, damaged.error});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded plain = decompress(c.compressed);
    // Only the error is compared. Bytes handed out before the damage was reached are legitimate
    // and their number is not fixed here.
    EXPECT_EQ(plain.error, c.error);
  }
}

TEST_P(GzipStreamTest, FileReadErrorsPassUnchanged) {
  auto file = platformOpen(dir_.path(), O_RDONLY);  // reading a directory fails with EISDIR
  ASSERT_TRUE(file.has_value());
  auto reader = GzipReader::open(*file, GetParam());
  // The failure is expected from open() itself, before any read() call, so opening must already
  // read from the file.
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), "read " + dir_.path() + ": Is a directory");
  EXPECT_TRUE(reader.error().is(EISDIR));
}

// The two inflaters side by side on the same files: the same bytes handed
// out and the same error, read after read.
class GzipInflatersAgreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isalMissing()) GTEST_SKIP() << kNoIsal;
  }
  // The read size is part of the trace because a disagreement may depend on where the reads fall.
  void expectAlike(const std::string& what, const std::string& compressed, size_t readSize) {
    SCOPED_TRACE(what + ", reads of " + std::to_string(readSize));
    const Decoded zlib = decode(dir_, compressed, GzipInflater::zlib, readSize);
    const Decoded isal = decode(dir_, compressed, GzipInflater::isal, readSize);
    EXPECT_EQ(isal.error, zlib.error);
    // Compared as a boolean so that a mismatch prints two sizes and not hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(isal.bytes == zlib.bytes)
        << isal.bytes.size() << " bytes from ISA-L, " << zlib.bytes.size() << " from zlib";
  }

  ScopedTempDir dir_;
};

TEST_F(GzipInflatersAgreeTest, OnRandomTruncatedAndDamagedMembers) {
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // algorithm is left to the implementation, so another library may draw other data.
  std::mt19937 random(20261221);
  // Gives 0 to bound - 1. The bound must be at least 1, as 0 would wrap around to the largest
  // size_t.
  const auto below = [&](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random); };
  for (int round = 0; round < 16; ++round) {
    // One to three members of runs and noise, at any level, some larger
    // than one input buffer.
    std::string compressed;
    for (size_t member = below(3) + 1; member-- > 0;) {
      std::string plain;
      const size_t size = below(2) == 0 ? below(3000) : below(200000);
      while (plain.size() < size) {
        const size_t piece = below(4000) + 1;
        if (below(2) == 0) {
          plain.append(piece, static_cast<char>(below(256)));
        } else {
          for (size_t i = 0; i < piece; ++i) plain += static_cast<char>(below(256));
        }
      }
      // The last piece usually overshoots: for a size of 2500, pieces of 2000 and 1500 make 3500
      // bytes, cut back here. A size of 0 skips the loop and gives an empty member.
      plain.resize(size);
      compressed += gzipCompress(plain, static_cast<int>(below(10)));
    }
    std::string flipped = compressed;
    // The mask is 1 to 255, never 0, so the byte really changes.
    flipped[below(flipped.size())] ^= static_cast<char>(below(255) + 1);
    std::string lateFlip = compressed;
    lateFlip[lateFlip.size() * 3 / 4] ^= 0x10;
    const size_t readSize = round % 2 == 0 ? 512 : 65543;
    expectAlike("whole", compressed, readSize);
    expectAlike("cut anywhere", compressed.substr(0, below(compressed.size())), readSize);
    // Removes 1 to 8 bytes, at most the whole trailer of the last member. Even an empty gzip
    // member is longer than that, so the subtraction cannot wrap.
    expectAlike("cut in the trailer", compressed.substr(0, compressed.size() - below(8) - 1), readSize);
    expectAlike("a byte changed", flipped, readSize);
    expectAlike("a late byte changed", lateFlip, readSize);
    expectAlike("trailing bytes", compressed + std::string(below(12) + 1, static_cast<char>(below(256))), readSize);
  }
}

TEST_F(GzipInflatersAgreeTest, OnTheFuzzSeedsAndDamagedMembers) {
  for (const auto& [name, tar] : testing::seedArchives()) {
    for (int level : {1, 9}) {
      const std::string compressed = gzipCompress(tar.tar(), level);
      // Every cut in the last bytes, where the trailer and the end of the
      // data are, and every few bytes before.
      for (size_t cut = 0; cut <= compressed.size(); cut += cut + 24 < compressed.size() ? 11 : 1) {
        // With 100 compressed bytes the cuts are 0, 11, 22 and so on up to 77, then every one to
        // 100. The last cut is the whole file, so the undamaged case is covered too.
        expectAlike(name + " at level " + std::to_string(level) + " cut at " + std::to_string(cut),
                    compressed.substr(0, cut), 512);
      }
    }
  }
  const std::string good = gzipCompress(patterned(100000));
  for (const auto& damaged : testing::damagedGzipMembers()) {
    expectAlike(damaged.what, damaged.bytes, 512);
    expectAlike(damaged.what + " in a second member", good + damaged.bytes, 4096);
  }
}

// The one known difference: ISA-L lets through Huffman codes that zlib
// refuses as incomplete, when the data never reaches a missing code.
TEST_F(GzipInflatersAgreeTest, ExceptOnIncompleteHuffmanCodes) {
  for (const auto& member : testing::incompleteCodeMembers()) {
    SCOPED_TRACE(member.what);
    EXPECT_EQ(decode(dir_, member.bytes, GzipInflater::zlib).error, member.error);
    const Decoded isal = decode(dir_, member.bytes, GzipInflater::isal);
    // Pins the difference from both sides: should either inflater change its mind about these
    // members, this test fails and the exception can be looked at again.
    EXPECT_EQ(isal.error, "");
    EXPECT_EQ(isal.bytes, "a");
  }
}

}  // namespace
}  // namespace vantrel
