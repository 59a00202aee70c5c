#include "archive/gzip_stream.h"

#include <gtest/gtest.h>

#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::gzipCompress;
using testing::ScopedTempDir;

// Semi-compressible bytes, so that members span several input buffers.
std::string patterned(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245 + 12345;
    data[i] = static_cast<char>((state >> 16) % 32 + 'A');
  }
  return data;
}

// Opens `compressed` as a file and decompresses all of it.
Result<std::string> decompress(const ScopedTempDir& dir, const std::string& compressed) {
  testing::writeFile(dir.at("data.gz"), compressed);
  auto file = platformOpen(dir.at("data.gz"), O_RDONLY);
  if (!file) return fail(file.error());
  auto reader = GzipReader::open(*file);
  if (!reader) return fail(reader.error());
  std::string out;
  char buffer[10000];
  for (;;) {
    auto got = (*reader)->read(buffer, sizeof buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

TEST(GzipStreamTest, ConcatenatedMembersReadAsOneStream) {
  ScopedTempDir dir;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = decompress(dir, c.compressed);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, c.plain);
  }
}

TEST(GzipStreamTest, DamagedStreamsAreErrorsNeverShortReads) {
  ScopedTempDir dir;
  const std::string good = gzipCompress(patterned(300000));
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x55;
  struct Case {
    const char* what;
    std::string compressed;
    std::string error;
  } cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = decompress(dir, c.compressed);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), c.error);
  }
}

TEST(GzipStreamTest, FileReadErrorsPassUnchanged) {
  ScopedTempDir dir;
  auto file = platformOpen(dir.path(), O_RDONLY);  // reading a directory fails with EISDIR
  ASSERT_TRUE(file.has_value());
  auto reader = GzipReader::open(*file);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), "read " + dir.path() + ": Is a directory");
  EXPECT_TRUE(reader.error().is(EISDIR));
}

}  // namespace
}  // namespace vantrel
