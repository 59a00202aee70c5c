/*
 * Checks the size limits on archives at three stages: the archive file on disk, the sizes that
 * members declare, and the bytes that really come out when a member is copied. The tests sit on
 * the boundaries, with one value exactly at a limit and another one past it. The declared and
 * copied stages share a pattern: the caller owns a running total, passes it in by reference, and
 * finds it advanced on success and unchanged on failure. The copy is driven by a counting source
 * and sink, which show how far it read and wrote before it stopped.
 */
#include "archive/limits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/platform_unix.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

// 64 bits wide, so that products such as 256 * kMiB are computed in 64 bits as well.
constexpr int64_t kMiB = 1 << 20;

// The order is archive file bytes, member count, bytes per member, bytes in all. The four share
// one type, so the compiler will not notice swapped arguments.
archiveResourceLimits limitsOf(int64_t compressed, int64_t members, int64_t member, int64_t expanded) {
  return {compressed, members, member, expanded};
}

// The defaults at work: 256 MiB of archive file, 256 MiB a member and 512
// MiB in all are admitted, one byte more is not. (The member count is held
// to its default where whole archives are read.)
TEST(ArchiveLimitsTest, TheDefaultsAdmitTheReleaseLimitsAndNotAByteMore) {
  const archiveResourceLimits limits = defaultArchiveResourceLimits;
  EXPECT_TRUE(validateArchiveResourceLimits(limits).has_value());
  ScopedTempDir dir;
  const std::string archive = dir.at("archive");
  // The empty file has to exist first, because truncate() changes a file's length but does not
  // create one.
  testing::writeFile(archive, "");
  ASSERT_EQ(::truncate(archive.c_str(), 256 * kMiB), 0);  // sparse: no disk space used
  EXPECT_TRUE(requireCompressedArchiveWithinLimit(archive, limits).has_value());
  ASSERT_EQ(::truncate(archive.c_str(), 256 * kMiB + 1), 0);
  auto tooLarge = requireCompressedArchiveWithinLimit(archive, limits);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().message(), "release archive exceeds the 268435456-byte compressed safety limit");

  // One total runs through all four calls. The refused first member must leave it at 0, or the two
  // members of 256 MiB would no longer fit the 512 MiB exactly.
  int64_t total = 0;
  EXPECT_FALSE(accountDeclaredArchiveMember("big", 256 * kMiB + 1, total, limits).has_value());
  EXPECT_TRUE(accountDeclaredArchiveMember("a", 256 * kMiB, total, limits).has_value());
  EXPECT_TRUE(accountDeclaredArchiveMember("b", 256 * kMiB, total, limits).has_value());
  // The smallest possible excess: the member is tiny by itself, so only the full total can refuse
  // it.
  auto beyond = accountDeclaredArchiveMember("c", 1, total, limits);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "archive exceeds the 536870912-byte aggregate expanded safety limit");
}

TEST(ArchiveLimitsTest, EveryFieldMustBePositive) {
  // Each row spoils a single field and leaves the others at 1, so a check that forgot one field
  // would let its row through.
  const archiveResourceLimits invalid[] = {
      limitsOf(0, 1, 1, 1),  limitsOf(1, 0, 1, 1),   limitsOf(1, 1, 0, 1),         limitsOf(1, 1, 1, 0),
      limitsOf(-1, 1, 1, 1), limitsOf(1, -64, 1, 1), limitsOf(1, 1, INT64_MIN, 1), limitsOf(1, 1, 1, -1),
  };
  for (const auto& limits : invalid) {
    auto status = validateArchiveResourceLimits(limits);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "invalid archive resource safety limits");
  }
  // All ones is the smallest valid set, which shows that the rows above failed for their bad field
  // alone.
  EXPECT_TRUE(validateArchiveResourceLimits(limitsOf(1, 1, 1, 1)).has_value());
}

TEST(ArchiveLimitsTest, CompressedArchiveMustBeARegularFileWithinTheLimit) {
  ScopedTempDir dir;
  auto sized = [&](const std::string& name, off_t size) {
    testing::writeFile(dir.at(name), "");
    EXPECT_EQ(::truncate(dir.at(name).c_str(), size), 0);  // sparse: no real 256 MiB written
    return dir.at(name);
  };
  const std::string atLimit = sized("at-limit.tar.gz", 268435456);
  const std::string aboveLimit = sized("above-limit.tar.gz", 268435457);
  // The link leads to the file of exactly the permitted size and is accepted below, so links are
  // followed and the target is what gets judged.
  ASSERT_EQ(::symlink(atLimit.c_str(), dir.at("link.tar.gz").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here. A check that
  // opened the path that way before looking at its type would hang this test.
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(platformMkdir(dir.at("directory"), 0755).has_value());

  struct Case {
    std::string path;
    // No value means that the archive is expected to pass.
    std::optional<std::string> error;
  } cases[] = {
      {atLimit, std::nullopt},
      {dir.at("link.tar.gz"), std::nullopt},
      {aboveLimit, "release archive exceeds the 268435456-byte compressed safety limit"},
      {dir.at("directory"), "release archive is not a regular file"},
      {dir.at("fifo"), "release archive is not a regular file"},
      {dir.at("missing"), "stat " + dir.at("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto status = requireCompressedArchiveWithinLimit(c.path, defaultArchiveResourceLimits);
    if (!c.error) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), *c.error);
  }
  // The error has to keep its errno besides the text, so that callers can tell a missing file from
  // other failures.
  EXPECT_TRUE(requireCompressedArchiveWithinLimit(dir.at("missing"), defaultArchiveResourceLimits).error().is(ENOENT));
}

TEST(ArchiveLimitsTest, DeclaredSizesAreAdmittedOrRefusedWithTheTotalUntouched) {
  const archiveResourceLimits limits = defaultArchiveResourceLimits;
  // The rows also fix which limit is reported. "big" is allowed by itself, but 268435457 +
  // 268435456 is 536870913, one byte over the aggregate. INT64_MAX exceeds both limits and must be
  // reported against the member limit. The quote in a"b comes back escaped, so a member name
  // cannot end the quoted part of a message early.
  struct Case {
    std::string name;
    int64_t size;
    int64_t totalBefore;
    std::optional<std::string> error;
  } cases[] = {
      {"vantrel", 268435456, 0, std::nullopt},
      {"empty", 0, 0, std::nullopt},
      {"second", 268435456, 268435456, std::nullopt},  // lands exactly on the aggregate limit
      {"vantrel", 268435457, 0, "archive member \"vantrel\" exceeds the 268435456-byte expanded safety limit"},
      {"third", 1, 536870912, "archive exceeds the 536870912-byte aggregate expanded safety limit"},
      {"big", 268435456, 268435457, "archive exceeds the 536870912-byte aggregate expanded safety limit"},
      {"a\"b", -1, 0, "archive member has a negative declared size: \"a\\\"b\""},
      {"min", INT64_MIN, 0, "archive member has a negative declared size: \"min\""},
      {"max", INT64_MAX, 0, "archive member \"max\" exceeds the 268435456-byte expanded safety limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    // A fresh copy for each row, since the call may change it and both outcomes are compared with
    // the starting value.
    int64_t total = c.totalBefore;
    auto status = accountDeclaredArchiveMember(c.name, c.size, total, limits);
    if (!c.error) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(total, c.totalBefore + c.size);
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), *c.error);
    EXPECT_EQ(total, c.totalBefore);
  }
}

// Yields `size` bytes in reads of at most `chunk`, counting what it handed
// out; optionally fails once `failAfter` bytes are out.
class CountingSource final : public ArchiveByteSource {
 public:
  CountingSource(int64_t size, size_t chunk, std::optional<int64_t> failAfter = std::nullopt)
      : size_(size), chunk_(chunk), failAfter_(failAfter) {}
  Result<size_t> read(void* buffer, size_t size) override {
    // Tested before the read, so the failure comes on the call after the threshold is reached.
    // With chunks of 100 and a threshold of 300, three reads succeed and the fourth fails; a
    // threshold of 250 would also let 300 bytes out.
    if (failAfter_ && given_ >= *failAfter_) return failErrno("read member", EIO);
    // The smallest of the caller's buffer, the chunk and what is left. Once nothing is left this
    // is 0, which readers take as the end of the content.
    const size_t n = static_cast<size_t>(
        std::min<int64_t>({static_cast<int64_t>(size), static_cast<int64_t>(chunk_), size_ - given_}));
    std::memset(buffer, 'x', n);
    given_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t given() const { return given_; }

 private:
  int64_t size_;
  size_t chunk_;
  std::optional<int64_t> failAfter_;
  int64_t given_ = 0;
};

class CountingSink final : public ArchiveByteSink {
 public:
  explicit CountingSink(std::optional<int64_t> failAfter = std::nullopt) : failAfter_(failAfter) {}
  Status write(const void*, size_t size) override {
    // A write that would cross the threshold is refused whole and not counted, so taken() covers
    // only complete writes.
    if (failAfter_ && taken_ + static_cast<int64_t>(size) > *failAfter_) return failErrno("write out", ENOSPC);
    taken_ += static_cast<int64_t>(size);
    return {};
  }
  int64_t taken() const { return taken_; }

 private:
  std::optional<int64_t> failAfter_;
  int64_t taken_ = 0;
};

TEST(ArchiveLimitsTest, CopiedContentIsHeldToTheLimitsAndTheDeclaredSize) {
  // Where a limit is broken, expectRead is the smaller of the member limit and the room left in
  // the total, plus one byte that proves the excess. A member limit of kMiB + 5 gives kMiB + 6; a
  // total of 4500 out of 5000 leaves 500 and gives 501; a full total gives 1. A wrong declared
  // size breaks no limit, so that content is read to its end and then compared.
  struct Case {
    const char* what;
    int64_t content;
    int64_t declared;
    int64_t totalBefore;
    archiveResourceLimits limits;
    int64_t expectRead;  // bytes taken from the source
    std::optional<std::string> error;
  } cases[] = {
      {"exact", 1000, 1000, 0, limitsOf(1, 1, 1000, 5000), 1000, std::nullopt},
      {"empty", 0, 0, 7, limitsOf(1, 1, 1000, 5000), 0, std::nullopt},
      {"aggregate lands on limit", 1000, 1000, 4000, limitsOf(1, 1, 1000, 5000), 1000, std::nullopt},
      {"longer than declared", 1001, 1000, 0, limitsOf(1, 1, 5000, 5000), 1001,
       "archive member \"m\" actual size 1001 does not match declared size 1000"},
      {"shorter than declared", 999, 1000, 0, limitsOf(1, 1, 5000, 5000), 999,
       "archive member \"m\" actual size 999 does not match declared size 1000"},
      // Oversized content is read only to one byte beyond the budget, here
      // across several copy buffers.
      {"over the member limit", 4 * kMiB, 4 * kMiB, 0, limitsOf(1, 1, kMiB + 5, 8 * kMiB), kMiB + 6,
       "archive member \"m\" exceeds the 1048581-byte actual expanded safety limit"},
      {"over the aggregate", 1000, 1000, 4500, limitsOf(1, 1, 1000, 5000), 501,
       "archive exceeds the 5000-byte aggregate actual expanded safety limit"},
      {"aggregate already full", 1, 1, 5000, limitsOf(1, 1, 1000, 5000), 1,
       "archive exceeds the 5000-byte aggregate actual expanded safety limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At most 70000 bytes a read, so the row over the member limit needs at least 15 reads and the
    // count must carry over from one to the next.
    CountingSource source(c.content, 70000);
    CountingSink sink;
    int64_t total = c.totalBefore;
    auto status = copyArchiveMemberWithLimits(sink, source, "m", c.declared, total, c.limits);
    EXPECT_EQ(source.given(), c.expectRead);
    // The sink receives the excess byte too. After a failure the output is therefore incomplete or
    // too long, and the caller must discard it.
    EXPECT_EQ(sink.taken(), c.expectRead);
    if (!c.error) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(total, c.totalBefore + c.content);
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), *c.error);
    EXPECT_EQ(total, c.totalBefore);
  }
}

TEST(ArchiveLimitsTest, CopyReturnsReadAndWriteErrorsUnchanged) {
  const archiveResourceLimits limits = limitsOf(1, 1, kMiB, kMiB);
  {
    // The source breaks off after 300 of the declared 1000 bytes. The read error must come back,
    // not a complaint about the mismatched size.
    CountingSource source(1000, 100, 300);
    CountingSink sink;
    // Starts above zero, so that a total wrongly reset to 0 would be noticed as well as one that
    // had grown.
    int64_t total = 5;
    auto status = copyArchiveMemberWithLimits(sink, source, "m", 1000, total, limits);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "read member: Input/output error");
    EXPECT_TRUE(status.error().is(EIO));
    EXPECT_EQ(total, 5);
  }
  {
    CountingSource source(1000, 100);
    // The content is 1000 bytes, so the sink's threshold of 250 is crossed however the copy
    // divides its writes.
    CountingSink sink(250);
    int64_t total = 5;
    auto status = copyArchiveMemberWithLimits(sink, source, "m", 1000, total, limits);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "write out: No space left on device");
    EXPECT_TRUE(status.error().is(ENOSPC));
    EXPECT_EQ(total, 5);
  }
}

}  // namespace
}  // namespace vantrel
