/*
 * Puts gzipped tar archives through extraction on a real file system and checks the returned
 * names, the exact error text and what the destination directory then holds. An archive is built
 * in memory or by the system tar, stored at the fixture's one archive path, and unpacked into the
 * directory beside it. A name that already exists there is refused, so a test that extracts again
 * must first empty the destination, unless the run before left nothing in it. The last test needs
 * no files and puts lists of names straight to the name check.
 */
#include "archive/extract.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/platform_unix.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::releaseArchiveNames;
using testing::releaseTar;
using testing::ScopedTempDir;
using testing::TarBuilder;

// Spelled out by hand in the order the error messages use, not joined from releaseArchiveNames(),
// so a change to that list or its order makes the message comparisons fail until this text
// follows.
const std::string kExpectedList = "vantrel, LICENSE, install.sh, THIRD_PARTY_NOTICES.md";
// 29 bytes long, a count that the pax size record below depends on.
const std::string kBinary = "#!/bin/sh\necho vantrel 0.8.1\n";

// A release archive in a temporary directory and an empty destination
// beside it.
class ExtractTest : public ::testing::Test {
 protected:
  // Creates the destination but no archive, which each test has to write itself. A fatal failure
  // here makes googletest skip the test body.
  void SetUp() override { ASSERT_TRUE(platformMkdir(dest(), 0700).has_value()); }
  std::string archive() const { return dir_.at("release.tar.gz"); }
  std::string dest() const { return dir_.at("out"); }
  // Sorted, because the order in which a directory lists its names is unspecified. An unreadable
  // destination comes back as an empty list, but the EXPECT has then already failed the test.
  std::vector<std::string> destNames() const {
    auto names = platformReadDirNames(dest());
    EXPECT_TRUE(names.has_value());
    std::vector<std::string> sorted = names.value_or(std::vector<std::string>{});
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // Both write helpers target the same path, so a loop that writes again extracts the newest
  // archive.
  void write(const TarBuilder& tar) const { tar.writeTarGz(archive()); }
  void writeBytes(const std::string& bytes) const { testing::writeFile(archive(), bytes); }
  // The four release names are what the archive must contain, while extractNames picks which of
  // them reach the destination. The default therefore still demands all four files but writes one.
  Result<std::vector<std::string>> extract(const std::vector<std::string>& extractNames = {"vantrel"}) const {
    return extractTarGz(archive(), dest(), releaseArchiveNames(), extractNames);
  }

  // googletest constructs a new fixture object for each test, so this member is constructed anew
  // as well and no state carries over between tests.
  ScopedTempDir dir_;
};

// The four release files with one of them replaced by `replacement` entries
// (or dropped when none are given), the others in their usual order.
TarBuilder releaseWith(const std::string& replaced, const std::function<void(TarBuilder&)>& replacement = nullptr) {
  TarBuilder tar;
  for (const std::string& name : releaseArchiveNames()) {
    // A `replaced` that matches no release name gives the complete release, and `replacement` is
    // never called.
    if (name != replaced) {
      tar.file(name, name == "vantrel" ? kBinary : "text of " + name + "\n");
    } else if (replacement) {
      // Called at the position of the dropped file, so the entries it adds take that file's place
      // in the archive instead of landing at the end.
      replacement(tar);
    }
  }
  return tar;
}

TEST_F(ExtractTest, FourRootFilesInAnyOrderYieldOnlyTheExtractName) {
  std::vector<std::string> order = releaseArchiveNames();
  // next_permutation returns false once it wraps round from the last ordering, so the loop sees
  // all orderings only when it starts from the sorted one.
  std::sort(order.begin(), order.end());
  int permutations = 0;
  do {
    SCOPED_TRACE(order[0] + " " + order[1] + " " + order[2] + " " + order[3]);
    TarBuilder tar;
    // The header mode 0755 differs from the 0600 expected below, which shows that the mode in the
    // archive is not carried over to the file.
    for (const std::string& name : order) tar.file(name, name == "vantrel" ? kBinary : "text of " + name, 0755);
    write(tar);
    // The vantrel file of the previous round would make this round fail with EEXIST.
    ASSERT_TRUE(platformRemoveAll(dest()).has_value());
    ASSERT_TRUE(platformMkdir(dest(), 0700).has_value());
    ::umask(0);  // the file's mode is the one it was created with
    auto extracted = extract();
    ::umask(022);
    // The umask is already back at 022 here. A failed ASSERT returns from the test at once and
    // would otherwise leave a umask of 0 to the tests that follow in this process.
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
    EXPECT_EQ(*extracted, std::vector<std::string>{"vantrel"});
    EXPECT_EQ(destNames(), std::vector<std::string>{"vantrel"});
    EXPECT_EQ(testing::fileMode(dest() + "/vantrel"), 0600u);
    EXPECT_EQ(testing::readFile(dest() + "/vantrel"), kBinary);
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  // Four distinct names have 4! = 24 orderings. A smaller count would mean that the loop started
  // in the middle or that the list of names changed.
  EXPECT_EQ(permutations, 24);
}

TEST_F(ExtractTest, ExtensionRecordsAndConcatenatedMembersAreFolded) {
  // The same release as pax and GNU long-name entries, split across two
  // gzip members: names come from the records, not the raw header fields.
  TarBuilder first;
  // The header says "PaxHeaders/placeholder" and 1 byte, the records say "vantrel" and 29 bytes.
  // Either size fills one 512-byte tar block, so a reader that ignored the size record would still
  // find the next header and would give itself away by a one-byte file.
  first.pax({{"path", "vantrel"}, {"size", std::to_string(kBinary.size())}})
      .entry({.name = "PaxHeaders/placeholder", .size = 1}, kBinary)
      .gnuLongName("LICENSE")
      .file("LICENSE-but-the-header-says-otherwise", "license\n");
  TarBuilder second;
  // A ustar prefix is joined to the name with a slash, giving "THIRD_PARTY/NOTICES.md". That is
  // not a release name, so this archive is only listed and not extracted.
  second.file("install.sh", "#!/bin/sh\n").entry({.name = "NOTICES.md", .size = 5, .prefix = "THIRD_PARTY"}, "notes");
  // The two gzip members must decompress to one continuous tar stream. An end-of-archive marker
  // after the first would end the listing at LICENSE.
  writeBytes(testing::gzipCompress(first.tar(false)) + testing::gzipCompress(second.tar()));
  auto names = tarGzMemberNamesWithLimits(archive(), defaultArchiveResourceLimits);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"vantrel", "LICENSE", "install.sh", "THIRD_PARTY/NOTICES.md"}));

  // Rebuilt with the real name of the notices file, since extract() accepts nothing but the four
  // release names.
  second = TarBuilder();
  second
      .entry({.name = "install.sh", .typeFlag = '\0', .size = 10, .magic = ""}, "#!/bin/sh\n")  // a legacy header
      .file("THIRD_PARTY_NOTICES.md", "notes");
  writeBytes(testing::gzipCompress(first.tar(false)) + testing::gzipCompress(second.tar()));
  auto extracted = extract({"vantrel", "LICENSE"});
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
  EXPECT_EQ(*extracted, (std::vector<std::string>{"vantrel", "LICENSE"}));
  // Comparing the whole content confirms that the 29 bytes of the size record were used and not
  // the 1 of the header.
  EXPECT_EQ(testing::readFile(dest() + "/vantrel"), kBinary);
  EXPECT_EQ(testing::readFile(dest() + "/LICENSE"), "license\n");
}

TEST_F(ExtractTest, ArchivesOfTheSystemTarAreReadInEveryFormat) {
  // A name beyond the 100 bytes of a header's name field needs a GNU long
  // name or a pax record, depending on the format.
  const std::string longName = std::string(150, 'n') + ".md";
  const std::string source = dir_.at("source");
  ASSERT_TRUE(platformMkdir(source, 0755).has_value());
  testing::writeFile(source + "/vantrel", kBinary, 0755);
  testing::writeFile(source + "/" + longName, "long\n");
  // The suffix "-short" is for this loop alone and is cut off before tar sees it: "ustar-short"
  // becomes --format=ustar, while "gnu" has no dash and passes whole.
  for (const std::string format : {"gnu", "pax", "ustar-short", "v7-short"}) {
    SCOPED_TRACE(format);
    const bool shortNames = format.ends_with("-short");
    std::vector<std::string> names = {"vantrel"};
    // The long name has 153 bytes and no slash. The v7 format has no room for it, and ustar could
    // only split it at a slash, so those two formats pack vantrel alone.
    if (!shortNames) names.push_back(longName);
    std::vector<std::string> argv = {
        "/bin/tar", "--format=" + format.substr(0, format.find('-')), "-czf", archive(), "-C", source};
    // The names follow "-C source", so tar looks them up in that directory and stores them without
    // a directory part, as root files.
    argv.insert(argv.end(), names.begin(), names.end());
    auto packed = testing::runProgram(argv);
    ASSERT_EQ(packed.exitStatus, 0) << packed.err;
    ASSERT_TRUE(platformRemoveAll(dest()).has_value());
    ASSERT_TRUE(platformMkdir(dest(), 0700).has_value());
    // Called directly and not through extract(), which would demand the four release files. Here
    // the packed names serve as both the required set and the set to write.
    auto extracted = extractTarGz(archive(), dest(), names, names);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
    EXPECT_EQ(testing::readFile(dest() + "/vantrel"), kBinary);
    if (!shortNames) {
      EXPECT_EQ(testing::readFile(dest() + "/" + longName), "long\n");
    }
  }
}

TEST_F(ExtractTest, HostileArchivesFailWithTheirMessageAndCreateNothing) {
  auto typed = [](const std::string& name, char typeFlag, std::string linkName = "") {
    // Captures by copy, because the returned function runs after the arguments of typed() are
    // gone.
    return [=](TarBuilder& tar) { tar.entry({.name = name, .typeFlag = typeFlag, .linkName = linkName}); };
  };
  auto prefixed = [](const std::string& prefix) {
    TarBuilder tar;
    for (const std::string& name : releaseArchiveNames()) tar.file(prefix + name, "x");
    return tar.tarGz();
  };
  auto withEntries = [](int count) {
    TarBuilder tar = releaseTar();
    // Counting starts at 4 because the release already has four files, so `count` is the total: 64
    // gives 60 extras and 65 gives 61.
    for (int i = 4; i < count; ++i) tar.file("extra-" + std::to_string(i), "");
    return tar.tarGz();
  };
  // A name outside the expected set gets this message, whereas a set that merely lacks a name gets
  // the next one.
  const std::string onlyExact = "archive must contain only the exact root files: " + kExpectedList;
  const std::string oneOfEach = "archive must contain exactly one of each required root file: " + kExpectedList;
  const std::string notRegular = "archive member is not a regular root file: ";
  const std::string release = releaseTar().tarGz();
  // Two cases rest on tar's 512-byte blocks. With 10 bytes declared and 600 present, the reader
  // moves on after one block and takes the remaining 88 bytes for a header, hence the checksum
  // error. With 5000 declared and 5 present, the stream ends before the content does. The case
  // with 64 entries still fails, but on its names, which shows that the count itself was accepted.
  struct Case {
    const char* what;
    std::string compressed;
    std::string error;
  } cases[] = {
      {"dot-slash names", prefixed("./"), onlyExact},
      {"directory part", releaseWith("vantrel", [](TarBuilder& t) { t.file("bin/vantrel", kBinary); }).tarGz(),
       onlyExact},
      {"trailing slash", releaseWith("vantrel", [](TarBuilder& t) { t.file("vantrel/", kBinary); }).tarGz(), onlyExact},
      {"dot-dot", releaseWith("vantrel", [](TarBuilder& t) { t.file("../vantrel", kBinary); }).tarGz(), onlyExact},
      {"long name escaping",
       releaseWith("vantrel", [](TarBuilder& t) { t.gnuLongName("../../../../tmp/vantrel").file("vantrel", kBinary); })
           .tarGz(),
       onlyExact},
      {"directory entry", releaseTar().entry({.name = "docs/", .typeFlag = '5'}).tarGz(), notRegular + "\"docs/\""},
      {"symbolic link", releaseWith("vantrel", typed("vantrel", '2', "/bin/sh")).tarGz(), notRegular + "\"vantrel\""},
      {"hard link", releaseWith("LICENSE", typed("LICENSE", '1', "vantrel")).tarGz(), notRegular + "\"LICENSE\""},
      {"character device", releaseTar().entry({.name = "null", .typeFlag = '3'}).tarGz(), notRegular + "\"null\""},
      {"block device", releaseTar().entry({.name = "sda", .typeFlag = '4'}).tarGz(), notRegular + "\"sda\""},
      {"fifo", releaseWith("install.sh", typed("install.sh", '6')).tarGz(), notRegular + "\"install.sh\""},
      {"pax global header", TarBuilder().pax({{"comment", "x"}}, 'g').raw(releaseTar().tar()).tarGz(),
       notRegular + "\"pax_global_header\""},
      {"contiguous file",
       releaseWith("vantrel", [](TarBuilder& t) { t.entry({.name = "vantrel", .typeFlag = '7', .size = 4}, "bin!"); })
           .tarGz(),
       notRegular + "\"vantrel\""},
      {"GNU sparse file",
       releaseWith("vantrel",
                   [](TarBuilder& t) {
                     // The length 8 is explicit because the magic ends in a NUL byte, which a
                     // std::string built from the bare literal would drop.
                     t.entry({.name = "vantrel", .typeFlag = 'S', .size = 4, .magic = std::string("ustar  \0", 8)},
                             "bin!");
                   })
           .tarGz(),
       notRegular + "\"vantrel\""},
      {"vendor type", releaseTar().entry({.name = "meta", .typeFlag = 'X'}).tarGz(), notRegular + "\"meta\""},
      {"duplicate LICENSE", releaseTar().file("LICENSE", "again").tarGz(),
       "duplicate or case-conflicting archive entry: \"LICENSE\""},
      {"license beside LICENSE", releaseTar().file("license", "lower").tarGz(), onlyExact},
      {"missing install.sh", releaseWith("install.sh").tarGz(), oneOfEach},
      {"extra root file", releaseTar().file("README", "hi").tarGz(), onlyExact},
      {"64 entries pass the count", withEntries(64), onlyExact},
      {"65 entries", withEntries(65), "archive exceeds the 64-member safety limit"},
      {"65th entry a directory",
       [] {
         TarBuilder tar = releaseTar();
         // Four release files and 60 extras fill the limit of 64, so the directory added next is
         // the 65th entry.
         for (int i = 4; i < 64; ++i) tar.file("extra-" + std::to_string(i), "");
         return tar.entry({.name = "late/", .typeFlag = '5'}).tarGz();
       }(),
       notRegular + "\"late/\""},  // the first pass tests the type before the count
      {"member declaring 256 MiB + 1",
       releaseWith("vantrel", [](TarBuilder& t) { t.entry({.name = "vantrel", .size = 268435457}); })
           .tarGz(),  // no content needed: the header alone fails
       "archive member \"vantrel\" exceeds the 268435456-byte expanded safety limit"},
      {"size declared longer than the content",
       releaseWith("THIRD_PARTY_NOTICES.md",
                   [](TarBuilder& t) { t.entry({.name = "THIRD_PARTY_NOTICES.md", .size = 5000}, "short"); })
           .tarGz(),
       "tar: unexpected EOF"},
      {"size declared shorter than the content",
       releaseWith("vantrel", [](TarBuilder& t) { t.entry({.name = "vantrel", .size = 10}, std::string(600, 'b')); })
           .tarGz(),
       "tar: invalid header checksum"},
      {"bad header checksum",
       releaseWith("LICENSE", [](TarBuilder& t) { t.entry({.name = "LICENSE", .size = 1, .checksumDelta = -1}, "l"); })
           .tarGz(),
       "tar: invalid header checksum"},
      {"truncated gzip stream", release.substr(0, release.size() - 20), "gzip: unexpected EOF"},
      {"not gzip", releaseTar().tar(), "gzip: incorrect header check"},
      {"empty archive", TarBuilder().tarGz(), oneOfEach},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(c.compressed);
    auto extracted = extract();
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), c.error);
    // The destination is not recreated between cases, so each must leave it empty for the next.
    // This holds even where the fault lies in another entry than the one to be written, such as
    // the bad checksum of LICENSE.
    EXPECT_EQ(destNames(), std::vector<std::string>{});
  }
}

TEST_F(ExtractTest, AnExistingFileUnderTheExtractNameIsNeverOverwrittenOrFollowed) {
  write(releaseTar());
  const std::string outside = dir_.at("outside");
  testing::writeFile(outside, "outside\n", 0644);
  struct Case {
    const char* what;
    std::function<void()> place;
    std::string listing;
  } cases[] = {
      {"regular file", [&] { testing::writeFile(dest() + "/vantrel", "mine\n", 0644); }, ""},
      {"symbolic link", [&] { ASSERT_EQ(::symlink(outside.c_str(), (dest() + "/vantrel").c_str()), 0); }, ""},
      {"directory", [&] { ASSERT_TRUE(platformMkdir(dest() + "/vantrel", 0755).has_value()); }, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case placed. In the first round there is nothing to remove, and the
    // call has to succeed then too.
    ASSERT_TRUE(platformRemoveAll(dest() + "/vantrel").has_value());
    c.place();
    // Taken after place() and over the whole temporary directory, so the comparison below covers
    // the obstacle, the archive and the file the link points to.
    const std::string before = testing::treeListing(dir_.path());
    auto extracted = extract();
    ASSERT_FALSE(extracted.has_value());
    // POSIX gives EEXIST for a file, a link and a directory alike when open is called with O_CREAT
    // and O_EXCL, and a link is then not followed.
    EXPECT_TRUE(extracted.error().is(EEXIST));
    EXPECT_EQ(extracted.error().message(), "open " + dest() + "/vantrel: File exists");
    EXPECT_EQ(testing::treeListing(dir_.path()), before);
  }
  EXPECT_EQ(testing::readFile(outside), "outside\n");
}

TEST_F(ExtractTest, ExtractNamesDecideWhatIsWritten) {
  write(releaseTar(kBinary));
  // An empty list is a valid request: extraction succeeds, returns no names and writes nothing.
  auto none = extract({});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(destNames(), std::vector<std::string>{});

  // Needs no fresh destination, because the run before wrote nothing.
  auto two = extract({"install.sh", "vantrel"});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(*two, (std::vector<std::string>{"install.sh", "vantrel"}));
  EXPECT_EQ(destNames(), (std::vector<std::string>{"install.sh", "vantrel"}));

  // A name the archive lacks: what was written before the end stays for the
  // caller, who owns the destination.
  ASSERT_TRUE(platformRemoveAll(dest()).has_value());
  ASSERT_TRUE(platformMkdir(dest(), 0700).has_value());
  // The second name is missing from the required set as well as from the archive. The request is
  // not refused at the start but fails at the end, after vantrel has been written.
  auto missing = extract({"vantrel", "vantrel-helper"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "archive runtime set extraction was incomplete");
  EXPECT_EQ(destNames(), std::vector<std::string>{"vantrel"});
}

TEST_F(ExtractTest, LimitsApplyToEveryPass) {
  const std::string binary(3000, 'b');
  write(TarBuilder()
            .file("LICENSE", std::string(10, 'l'))
            .file("vantrel", binary)
            .file("install.sh", std::string(20, 'i'))
            .file("THIRD_PARTY_NOTICES.md", std::string(30, 't')));
  // The compressed size depends on the compressor, so it is measured from the file and not written
  // down as a number.
  auto size = platformStat(archive());
  ASSERT_TRUE(size.has_value());
  const int64_t total = 3060;  // the four contents
  struct Case {
    const char* what;
    // In order: compressed bytes, number of members, bytes of one member, bytes of all members
    // together. The limits are inclusive, so the first case passes with each of them met exactly,
    // and each later case lowers a single one: 2999 refuses the 3000-byte binary, and 3059 refuses
    // the total of 3060.
    archiveResourceLimits limits;
    std::string error;  // empty: extraction succeeds
  } cases[] = {
      {"every limit met exactly", {size->size(), 4, 3000, total}, ""},
      {"invalid limits", {size->size(), 0, 3000, total}, "invalid archive resource safety limits"},
      {"compressed file too large",
       {size->size() - 1, 4, 3000, total},
       "release archive exceeds the " + std::to_string(size->size() - 1) + "-byte compressed safety limit"},
      {"too many members", {size->size(), 3, 3000, total}, "archive exceeds the 3-member safety limit"},
      {"member too large",
       {size->size(), 4, 2999, total},
       "archive member \"vantrel\" exceeds the 2999-byte expanded safety limit"},
      {"aggregate too large",
       {size->size(), 4, 3000, total - 1},
       "archive exceeds the " + std::to_string(total - 1) + "-byte aggregate expanded safety limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platformRemoveAll(dest()).has_value());
    ASSERT_TRUE(platformMkdir(dest(), 0700).has_value());
    auto extracted = extractTarGzWithLimits(archive(), dest(), releaseArchiveNames(), {"vantrel"}, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
      EXPECT_EQ(testing::readFile(dest() + "/vantrel"), binary);
      // The file written here is cleared at the start of the next round.
      continue;
    }
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), c.error);
    EXPECT_EQ(destNames(), std::vector<std::string>{});
  }
}

TEST_F(ExtractTest, AFailedWriteRemovesThePartFile) {
  // Twice the 100000-byte limit set below, so the write is cut off after part of the file exists.
  write(releaseTar(std::string(200000, 'b')));
  // In a child: a file-size limit makes the write fail with EFBIG halfway
  // through the binary, without touching the test process's own limits.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Reaching this limit raises SIGXFSZ, which ends a process by default. With the signal
    // ignored, write fails with EFBIG instead and the extractor can clean up.
    const rlimit limit{100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto extracted = extract();
    // The child reports by exit code, a different one for each failed step, since an assertion in
    // it would not reach the parent's results. _exit also skips the exit handlers and buffered
    // output inherited from the parent.
    if (extracted.has_value()) ::_exit(11);
    if (!extracted.error().is(EFBIG)) ::_exit(12);
    if (extracted.error().message() != "write " + dest() + "/vantrel: File too large (RLIMIT_FSIZE is 100000 bytes)") {
      ::_exit(13);
    }
    ::_exit(testing::pathExists(dest() + "/vantrel") ? 14 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False when a signal killed the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(destNames(), std::vector<std::string>{});
}

TEST(ArchiveNamesTest, NamesAreTestedForRepetitionThenMembershipThenCompleteness) {
  const std::vector<std::string> expected = releaseArchiveNames();
  const std::string onlyExact = "archive must contain only the exact root files: " + kExpectedList;
  const std::string oneOfEach = "archive must contain exactly one of each required root file: " + kExpectedList;
  struct Case {
    std::vector<std::string> names;
    bool caseInsensitive;
    // Empty when the names are accepted. The names are judged from left to right and the first
    // offending one decides: in "vantrel", "stray\n", "vantrel" the stray name is refused before
    // the repetition is reached. Folding affects repetition but not membership, so "Vantrel" alone
    // is still not an expected name.
    std::string error;
  } cases[] = {
      {{"install.sh", "THIRD_PARTY_NOTICES.md", "LICENSE", "vantrel"}, false, ""},
      {{"install.sh", "THIRD_PARTY_NOTICES.md", "LICENSE", "vantrel"}, true, ""},
      {{"vantrel", "LICENSE", "install.sh"}, false, oneOfEach},
      {{}, false, oneOfEach},
      {{"vantrel", "LICENSE", "license", "install.sh", "THIRD_PARTY_NOTICES.md"}, false, onlyExact},
      {{"vantrel", "LICENSE", "license", "install.sh", "THIRD_PARTY_NOTICES.md"},
       true,
       "duplicate or case-conflicting archive entry: \"license\""},
      {{"LICENSE", "Vantrel"}, true, onlyExact},  // a new key, but not an expected name
      {{"vantrel", "vantrel"}, false, "duplicate or case-conflicting archive entry: \"vantrel\""},
      // One name at a time, repetition before membership.
      {{"vantrel", "stray\n", "vantrel"}, false, onlyExact},
      {{"vantrel", "vantrel", "stray"}, false, "duplicate or case-conflicting archive entry: \"vantrel\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names) + (c.caseInsensitive ? " folded" : ""));
    auto status = validateArchiveMemberNames(c.names, expected, c.caseInsensitive);
    if (c.error.empty()) {
      // googletest evaluates the streamed message only when the check fails, so error() is not
      // called on a status that holds none.
      EXPECT_TRUE(status.has_value()) << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vantrel
