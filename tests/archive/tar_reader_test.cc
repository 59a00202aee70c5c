/*
 * Builds tar archives in memory and walks them with a TarReader, comparing entries, content and
 * error texts. The cycle is next() for an entry, read() for its content, then next() again, which
 * passes over whatever was left unread. next() has three outcomes: an error, an entry, or an empty
 * value at the end of the archive. Records that only describe the following entry are merged into
 * it and not seen by the caller. MemorySource cuts the stream into small reads, so the reader must
 * put headers and content together from pieces.
 */
#include "archive/tar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/archive/tar_builder.h"

namespace vantrel {
namespace {

using testing::TarBuilder;

// The tar stream from memory, handed out in reads of at most `chunk` bytes so
// that short reads of the decompressor are exercised too.
class MemorySource final : public ArchiveByteSource {
 public:
  // The chunk must be at least 1, as a read of 0 bytes would look like the end of the stream.
  MemorySource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(void* buffer, size_t size) override {
    // At the end the remainder is 0, and every later call returns 0 again.
    const size_t n = std::min({size, chunk_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t offset_ = 0;
};

// Reads until the entry ends, a read fails or the limit is reached. A failed read is recorded as a
// test failure and what came before it is returned.
std::string readContent(TarReader& reader, size_t limit = SIZE_MAX) {
  std::string out;
  char buffer[1000];
  while (out.size() < limit) {
    // The request shrinks to what the limit still allows, so with a limit of 10 exactly 10 bytes
    // are asked for and the rest stays in the reader.
    auto got = reader.read(buffer, std::min(sizeof buffer, limit - out.size()));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

// What the caller should see after the extension records are merged, which can differ from the
// header as written.
struct Expected {
  std::string name;
  char typeFlag;
  int64_t size;
  std::string content;
  std::string linkName;
};

TEST(TarReaderTest, FoldsExtensionRecordsAndYieldsEveryOtherEntryRaw) {
  // Longer than the 100 bytes of a header's name field, so the full name can only come from the
  // record in front of the entry. The header itself carries the first 100 characters.
  const std::string longName(300, 'n');
  const std::string longLink = std::string(200, 'l') + "/target";
  // A pax record starts with its own total length, digits included: "26 comment=for everything"
  // and a newline make 26 bytes. The global header is yielded as an entry, so this text is its
  // content.
  const std::string globalRecord = testing::paxRecord("comment", "for everything");
  // Several entries contradict their records on purpose. The pax size of 7 must win over the
  // header's 3, or the reader would lose its place in the stream. An empty path cancels the
  // earlier "gone", so the header's name stands. With the GNU magic, the prefix field is not part
  // of the name and "ignored" must not appear; that magic is given as 8 bytes because it ends in a
  // zero.
  TarBuilder tar;
  tar.file("plain", "hello")
      .entry({.name = "file", .size = 4, .prefix = "dir"}, "abcd")
      .entry({.name = "legacy", .typeFlag = '\0', .size = 3, .magic = ""}, "v7!")
      .entry({.name = "gnu-with-prefix-bytes", .size = 1, .prefix = "ignored", .magic = std::string("ustar  \0", 8)},
             "g")
      .gnuLongName(longName)
      .file(longName.substr(0, 100), "long")
      .gnuLongLink(longLink)
      .entry({.name = "link", .typeFlag = '2', .linkName = "short"})
      .pax({{"mtime", "1.5"}, {"path", "pax/name"}, {"size", "7"}, {"linkpath", "to"}})
      .entry({.name = "header-name", .size = 3}, "seven!!")
      .pax({{"path", "gone"}, {"path", ""}})
      .file("header-kept", "")
      .entry({.name = "big", .size = 5, .base256Size = true}, "12345")
      .pax({{"comment", "for everything"}}, 'g')
      .entry({.name = "d/", .typeFlag = '5'})
      .entry({.name = "contiguous", .typeFlag = '7', .size = 2}, "cc")
      .entry({.name = "sparse", .typeFlag = 'S', .size = 2}, "ss")
      .entry({.name = "vendor", .typeFlag = 'V'});
  const Expected expected[] = {
      {"plain", '0', 5, "hello", ""},
      {"dir/file", '0', 4, "abcd", ""},
      {"legacy", '\0', 3, "v7!", ""},
      {"gnu-with-prefix-bytes", '0', 1, "g", ""},
      {longName, '0', 4, "long", ""},
      {"link", '2', 0, "", longLink},
      {"pax/name", '0', 7, "seven!!", "to"},
      {"header-kept", '0', 0, "", ""},
      {"big", '0', 5, "12345", ""},
      {"pax_global_header", 'g', static_cast<int64_t>(globalRecord.size()), globalRecord, ""},
      {"d/", '5', 0, "", ""},
      {"contiguous", '7', 2, "cc", ""},
      {"sparse", 'S', 2, "ss", ""},
      {"vendor", 'V', 0, "", ""},
  };
  // Single bytes are the extreme case, 333 does not divide the 512-byte blocks, so headers
  // straddle reads, and 1 MiB leaves ordinary requests uncut.
  for (const size_t chunk : {size_t{1}, size_t{333}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    MemorySource source(tar.tar(), chunk);
    TarReader reader(source);
    for (const Expected& want : expected) {
      auto entry = reader.next();
      ASSERT_TRUE(entry.has_value()) << entry.error().message();
      // Two layers: the result holds an error or a value, and the value may itself be empty,
      // meaning the end of the archive.
      ASSERT_TRUE(entry->has_value()) << "early end before " << want.name;
      EXPECT_EQ((*entry)->name, want.name);
      EXPECT_EQ((*entry)->typeFlag, want.typeFlag) << want.name;
      EXPECT_EQ((*entry)->size, want.size) << want.name;
      EXPECT_EQ((*entry)->linkName, want.linkName) << want.name;
      EXPECT_EQ(readContent(reader), want.content);
    }
    auto end = reader.next();
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_FALSE(end->has_value());
  }
}

TEST(TarReaderTest, SkipsUnreadContentAndEndsInEveryAcceptedWay) {
  TarBuilder tar;
  // 70000 bytes take up 137 blocks, 70144 bytes with the padding, so skipping must go past 144
  // bytes that belong to no entry.
  tar.file("first", std::string(70000, 'a')).file("second", "bb");
  const std::string body = tar.tar(false);
  const std::string zero(512, '\0');
  // Two zero blocks are the regular end. Bytes after them are ignored, and a single zero block or
  // none at all is accepted when the stream stops there.
  const std::string endings[] = {zero + zero, zero + zero + "trailing bytes are never read", zero, ""};
  for (const std::string& ending : endings) {
    MemorySource source(body + ending, 4096);
    TarReader reader(source);
    auto first = reader.next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(readContent(reader, 10), std::string(10, 'a'));  // the rest is skipped by next()
    auto second = reader.next();
    // The message depends on the outcome, since a result that holds a value has no error to ask
    // for.
    ASSERT_TRUE(second && second->has_value()) << (second ? "end" : second.error().message());
    EXPECT_EQ((*second)->name, "second");
    for (int i = 0; i < 2; ++i) {  // the end stays the end
      auto end = reader.next();
      ASSERT_TRUE(end.has_value()) << end.error().message();
      EXPECT_FALSE(end->has_value());
    }
  }
}

TEST(TarReaderTest, NegativeBase256SizeIsYieldedWithoutContent) {
  TarBuilder tar;
  tar.entry({.name = "negative", .size = -5}).file("after", "x");
  MemorySource source(tar.tar(), 512);
  TarReader reader(source);
  auto entry = reader.next();
  ASSERT_TRUE(entry && entry->has_value());
  // The size is passed on as it stands, so callers must be ready for a negative one and refuse it
  // themselves.
  EXPECT_EQ((*entry)->size, -5);
  EXPECT_EQ(readContent(reader), "");
  // The next header follows directly. A reader that moved by the negative size, or treated it as a
  // huge unsigned one, would miss it.
  auto after = reader.next();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->name, "after");
}

TEST(TarReaderTest, MalformedArchivesAreErrors) {
  // Returns a new builder at each call, so the entries added for one case do not leak into
  // another.
  auto regular = [] { return TarBuilder().file("ok", "data"); };
  // The size field has 12 bytes. A first byte of 0x80 marks a positive base-256 number, and the
  // eleven 0xff bytes after it make 88 one bits, far more than an int64_t holds.
  std::string base256Overflow(12, '\xff');
  base256Overflow[0] = '\x80';
  // The raw pax records each break one rule. "30" reaches past the 10 bytes present. "9" stops
  // after "9 path=ab", where no newline stands. "9 pathx" with two newlines has the right length
  // and ending but no equals sign, and "11 path=abc" is exactly 11 bytes with no newline. For the
  // cuts at 600, the 512-byte header leaves 88 bytes: too few for 1000 of content, and enough for
  // "abc" but not its padding.
  struct Case {
    const char* what;
    std::string tar;
    std::string error;
  } cases[] = {
      {"bad checksum", regular().entry({.name = "x", .size = 1, .checksumDelta = 1}, "x").tar(),
       "tar: invalid header checksum"},
      {"checksum field not octal",
       [] {
         std::string block = testing::tarHeaderBlock({.name = "x"});
         // Offset 148 is where the checksum field begins, and 9 is not an octal digit, so the
         // field cannot even be parsed.
         block[148] = '9';
         return block;
       }(),
       "tar: invalid header checksum"},
      {"size not octal", regular().entry({.name = "x", .sizeField = "00000012x4"}).tar(), "tar: invalid size field"},
      {"size with inner blank", regular().entry({.name = "x", .sizeField = "0000 012"}).tar(),
       "tar: invalid size field"},
      {"base-256 size beyond 63 bits", TarBuilder().entry({.name = "x", .sizeField = base256Overflow}).tar(),
       "tar: invalid size field"},
      {"header cut short", regular().tar(false) + std::string(300, 'h'), "tar: unexpected EOF"},
      {"content cut short", TarBuilder().entry({.name = "x", .size = 1000}, "only this").tar(false).substr(0, 600),
       "tar: unexpected EOF"},
      {"padding cut short", TarBuilder().file("x", "abc").tar(false).substr(0, 600), "tar: unexpected EOF"},
      {"pax length too long", TarBuilder().paxRaw("30 path=x\n").file("x", "").tar(), "tar: invalid pax record"},
      {"pax length too short", TarBuilder().paxRaw("9 path=abcdef\n").file("x", "").tar(), "tar: invalid pax record"},
      {"pax length not a number", TarBuilder().paxRaw("1a path=x\n").file("x", "").tar(), "tar: invalid pax record"},
      {"pax record without '='", TarBuilder().paxRaw("9 pathx\n\n").file("x", "").tar(), "tar: invalid pax record"},
      {"pax record without newline", TarBuilder().paxRaw("11 path=abc").file("x", "").tar(), "tar: invalid pax record"},
      {"pax path with NUL", TarBuilder().pax({{"path", std::string("a\0b", 3)}}).file("x", "").tar(),
       "tar: invalid pax record"},
      {"pax size not a number", TarBuilder().pax({{"size", "12a"}}).file("x", "").tar(),
       "tar: invalid pax size record"},
      {"pax size negative", TarBuilder().pax({{"size", "-1"}}).file("x", "").tar(), "tar: invalid pax size record"},
      {"pax sparse file", TarBuilder().pax({{"GNU.sparse.major", "1"}}).file("x", "").tar(),
       "tar: sparse files are not supported"},
      {"extension above 1 MiB",
       TarBuilder().entry({.name = "././@LongLink", .typeFlag = 'L', .size = (1 << 20) + 1}).tar(false),
       "tar: extended header of 1048577 bytes exceeds the 1048576-byte limit"},
      {"negative extension size", TarBuilder().entry({.name = "p", .typeFlag = 'x', .size = -1}).tar(false),
       "tar: invalid size field"},
      {"repeated pax header", TarBuilder().pax({{"path", "a"}}).pax({{"path", "b"}}).file("x", "").tar(),
       "tar: repeated extended header"},
      {"repeated long name", TarBuilder().gnuLongName("a").gnuLongName("b").file("x", "").tar(),
       "tar: repeated extended header"},
      {"extension before the end", TarBuilder().gnuLongName("dangling").tar(),
       "tar: extended header without a following entry"},
      {"extension before the stream ends", TarBuilder().pax({{"path", "a"}}).tar(false),
       "tar: extended header without a following entry"},
      {"zero block then a header", regular().tar(false) + std::string(512, '\0') + regular().tar(),
       "tar: invalid end-of-archive marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.tar, 100);
    TarReader reader(source);
    std::optional<Error> error;
    // Good entries may come before the bad one, so next() is called until it fails. The bound of
    // 10 keeps a reader that neither fails nor ends from hanging the test.
    for (int i = 0; i < 10 && !error; ++i) {
      auto entry = reader.next();
      if (!entry) {
        error = entry.error();
      } else if (!entry->has_value()) {
        // A clean end leaves the error empty, and the assertion below reports it.
        break;
      }
    }
    ASSERT_TRUE(error.has_value()) << "no error";
    EXPECT_EQ(error->message(), c.error);
  }
}

TEST(TarReaderTest, ContentCutShortIsAReadError) {
  // The 1500 bytes are padded to three blocks, 1536 bytes, and then the stream stops, 464 short of
  // the declared 2000.
  MemorySource source(TarBuilder().entry({.name = "x", .size = 2000}, std::string(1500, 'c')).tar(false), 700);
  TarReader reader(source);
  auto entry = reader.next();
  ASSERT_TRUE(entry && entry->has_value());
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got) {
      EXPECT_EQ(got.error().message(), "tar: unexpected EOF");
      break;
    }
    // Fatal for two reasons: 0 would pass a truncated file off as complete, and the loop would not
    // end if it kept coming.
    ASSERT_NE(*got, 0u) << "short content read as a clean end";
    total += *got;
  }
  // With 2000 bytes declared, the reader cannot tell the 36 bytes of padding from content and
  // hands them out before it fails. Bytes received ahead of an error are therefore not proof of
  // good content.
  EXPECT_EQ(total, 1536u);  // the content and its padding up to the cut
}

}  // namespace
}  // namespace vantrel
