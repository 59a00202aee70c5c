/*
 * Checks the owner record of the runtime-set lock along its whole path: making a token, encoding,
 * writing over an open file, reading back by name and decoding, then telling whether a name still
 * holds the object seen before. Many tests run a table of named cases, with a fresh temporary
 * directory where a case touches the disk. Races are staged without threads: a replaced observer
 * hook changes the file system between two steps of the call under test. Expected lines built by
 * recordLine rest on the library's own encoder, which one test holds to literal text.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/platform_unix.h"
#include "lock/runtime_lock.h"
#include "lock/runtime_lock_unix.h"
#include "lock_support.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::FakeLockTime;
using testing::ScopedTempDir;

// Valid as it stands: 32 lower-case hex digits. Several refused tokens in the tables differ from
// it in one property, such as length or letter case.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Two digits per byte give 32 characters for 16 bytes. The inequality could fail by chance only if
// two 128-bit values collided.
TEST(LockTokenTest, IsSixteenRandomBytesInLowerCaseHex) {
  auto first = runtimeSetLockToken();
  auto second = runtimeSetLockToken();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 2 * runtimeSetLockTokenSize);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);
}

// Compares with literal text, because recordLine passes through the library's encoder and could
// not check itself. The encoder does not judge values: PID -7 and an empty token are written
// although decoding refuses them. A lease of 0 is left out but -1 is written; a missing scope is
// left out but an empty one is written as an empty string.
TEST(LockRecordEncodingTest, WritesOneCompactLineInMemberOrder) {
  struct Case {
    int64_t pid;
    std::string token;
    int64_t lease;
    std::optional<std::string> scope;
    std::string line;
  } cases[] = {
      {42, kToken, 1700000000123, std::nullopt,
       "{\"pid\":42,\"token\":\"" + kToken + "\",\"lease_expires_ms\":1700000000123}\n"},
      {42, kToken, 0, std::nullopt, "{\"pid\":42,\"token\":\"" + kToken + "\"}\n"},
      {-7, "", -1, std::nullopt, "{\"pid\":-7,\"token\":\"\",\"lease_expires_ms\":-1}\n"},
      {1, "a\"b\\c\n", 5, std::nullopt, "{\"pid\":1,\"token\":\"a\\\"b\\\\c\\n\",\"lease_expires_ms\":5}\n"},
      {42, kToken, 7, "boot=b;pidns=4:5;lock=ofd",
       "{\"pid\":42,\"token\":\"" + kToken +
           "\",\"lease_expires_ms\":7,\"pid_scope\":\"boot=b;pidns=4:5;lock=ofd\"}\n"},
      {42, kToken, 0, "", "{\"pid\":42,\"token\":\"" + kToken + "\",\"pid_scope\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::recordLine(c.pid, c.token, c.lease, c.scope), c.line);
  }
}

TEST(LockRecordWriteTest, ReplacesTheWholeContentWithOneRecordForThisProcess) {
  // The record is written over the old content in place: whatever was there
  // before, longer or shorter, nothing of it may survive behind the record.
  FakeLockTime time;
  // Time stands still under FakeLockTime, so the lease written below is exactly this now + 60000
  // and whole lines can be compared.
  const std::string own = testing::ownRecordLine(kToken, time.now() + 60000, false);
  // The row one byte longer multiplies the lease by 10, which adds a single digit and leaves all
  // else equal; the write must then cut off exactly one byte.
  struct Case {
    std::string name;
    std::string before;
  } cases[] = {
      {"empty file", ""},
      {"the same record", own},
      {"a shorter record", testing::recordLine(7, kToken, 5)},
      {"a record one byte longer", testing::ownRecordLine(kToken, (time.now() + 60000) * 10, false)},
      {"a longer record of another process", testing::recordLine(int64_t{1} << 40, kToken, time.now())},
      {"junk far longer than a record", std::string(500, 'x')},
      {"a record followed by zeros", own + std::string(64, '\0')},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string path = dir.at("owner");
    testing::writeFile(path, c.before, 0600);
    auto file = platformOpen(path, O_RDWR);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->seek(300, SEEK_SET));  // a stale offset must not leave a hole
    ASSERT_TRUE(writeRuntimeSetLockRecord(*file, kToken)) << c.name;
    EXPECT_EQ(testing::readFile(path), own) << c.name;
  }
}

TEST(LockRecordWriteTest, ARecordRewrittenToAShorterLengthLeavesNoStaleBytes) {
  // A lease that loses a digit (the clock read before and after a jump)
  // makes the next record one byte shorter than the one on disk; its old
  // last byte would otherwise stay behind the new line feed.
  ScopedTempDir dir;
  const std::string path = dir.at("owner");
  auto file = platformOpen(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file);
  int64_t now = 9999940000;  // lease 10000000000: eleven digits
  // The hook holds `now` by reference, so the assignment before the second write is what the lock
  // sees as a clock set back by 100 seconds.
  auto clock = testing::replaceHook(runtimeSetLockClock, [&] { return now; });
  ASSERT_TRUE(writeRuntimeSetLockRecord(*file, kToken));
  const std::string longer = testing::readFile(path);
  now = 9999840000;  // lease 9999900000: ten digits
  ASSERT_TRUE(writeRuntimeSetLockRecord(*file, kToken));
  const std::string shorter = testing::ownRecordLine(kToken, 9999900000, false);
  EXPECT_EQ(longer.size(), shorter.size() + 1);
  // This comparison is what catches the leftover: the old last byte is a line feed, and the
  // decoder accepts white space after the record, so reading the owner would succeed either way.
  EXPECT_EQ(testing::readFile(path), shorter);
  auto owner = runtimeSetLockOwner(path);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->LeaseExpires, 9999900000);
}

// Uses the real clock, so the lease is known only as a range: the write read the time somewhere
// between `before` and `after`.
TEST(LockRecordWriteTest, ReadsBackWithALeaseOfSixtySeconds) {
  ScopedTempDir dir;
  const std::string path = dir.at("owner");
  auto file = platformOpen(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file);
  const int64_t before = platformWallClockMs();
  ASSERT_TRUE(writeRuntimeSetLockRecord(*file, kToken));
  const int64_t after = platformWallClockMs();
  auto owner = runtimeSetLockOwner(path);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->PID, ::getpid());
  EXPECT_EQ(owner->Token, kToken);
  EXPECT_GE(owner->LeaseExpires, before + 60000);
  EXPECT_LE(owner->LeaseExpires, after + 60000);
}

TEST(LockRecordWriteTest, LauncherThatPredatesTheScopeReadsTheSameRecord) {
  // An older launcher knows three members and ignores any other: the record
  // must read to it as one with the same PID, token and lease.
  ScopedTempDir dir;
  const std::string path = dir.at("owner");
  auto file = platformOpen(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(writeRuntimeSetLockRecord(*file, kToken, true));
  const std::string line = testing::readFile(path);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find_first_of(" \t\r"), std::string::npos);
  auto now = runtimeSetLockOwner(path);
  ASSERT_TRUE(now);
  // The lease comes from the record just read, since the real clock makes it unpredictable; the
  // check is on the members' order and spelling.
  const std::string front = "{\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"" + kToken +
                            "\",\"lease_expires_ms\":" + std::to_string(now->LeaseExpires) + ",\"pid_scope\":\"";
  ASSERT_TRUE(line.starts_with(front)) << line;
  EXPECT_TRUE(line.ends_with("\"}\n")) << line;
  EXPECT_EQ(now->Scope, testing::thisScope(true));

  std::string unknownToIt = line;
  // Both names have nine characters, so nothing but the name changes. The current decoder then
  // plays the older one: the member is unknown to it, and Scope must stay unset.
  unknownToIt.replace(unknownToIt.find("pid_scope"), 9, "future_x1");
  auto before = decodeRuntimeSetLockOwnerRecord(unknownToIt);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->PID, ::getpid());
  EXPECT_EQ(before->Token, kToken);
  EXPECT_EQ(before->LeaseExpires, now->LeaseExpires);
  EXPECT_FALSE(before->Scope);
}

// A descriptor opened read-only makes the write fail with EBADF. The error has to keep both the
// path in its text and the number for is(), and the file must be left as it was.
TEST(LockRecordWriteTest, PassesTheSystemErrorOnUnchanged) {
  ScopedTempDir dir;
  const std::string path = dir.at("owner");
  testing::writeFile(path, "old", 0600);
  auto readOnly = platformOpen(path, O_RDONLY);
  ASSERT_TRUE(readOnly);
  auto written = writeRuntimeSetLockRecord(*readOnly, kToken);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write " + path + ": Bad file descriptor");
  EXPECT_TRUE(written.error().is(EBADF));
  EXPECT_EQ(testing::readFile(path), "old");
}

// Member names match in any letter case, even by Unicode folding; the last value of a name wins;
// null changes nothing; unknown members are skipped whatever they hold, even a nested "pid" of the
// wrong type.
TEST(LockRecordDecodingTest, FollowsTheMemberRules) {
  const std::string t = "\"" + kToken + "\"";
  // Not a valid token, but allowed here as long as a later valid one replaces it: validity is
  // judged on the last value, not on each one met.
  const std::string upper = "\"0123456789ABCDEF0123456789ABCDEF\"";
  // The literal with the long s is split because the letter e after \xBF would otherwise count as
  // another hex digit of the escape.
  const struct {
    const char* name;
    std::string input;
    int64_t pid;
    int64_t lease;
    std::optional<std::string> scope = std::nullopt;
  } cases[] = {
      {"as written before the scope", "{\"pid\":42,\"token\":" + t + ",\"lease_expires_ms\":1700000000000}\n", 42,
       1700000000000},
      {"as written", "{\"pid\":42,\"token\":" + t + ",\"lease_expires_ms\":9,\"pid_scope\":\"boot=b;lock=ofd\"}\n", 42,
       9, "boot=b;lock=ofd"},
      {"scope in any letter case, last one wins",
       "{\"PID_Scope\":\"a\",\"pid\":1,\"token\":" + t + ",\"pid_scope\":\"b\",\"pid_scope\":null}", 1, 0, "b"},
      {"lease missing", "{\"pid\":42,\"token\":" + t + "}", 42, 0},
      {"surrounding white space", " \t\r\n{ \"pid\" : 42 , \"token\" : " + t + " }\n\n ", 42, 0},
      {"members in another order", "{\"lease_expires_ms\":9,\"token\":" + t + ",\"pid\":3}", 3, 9},
      {"names in any letter case", "{\"PID\":7,\"ToKeN\":" + t + ",\"Lease_Expires_MS\":5}", 7, 5},
      {"kelvin sign folds to k", "{\"pid\":7,\"to\\u212Aen\":" + t + "}", 7, 0},
      {"long s folds to s",
       "{\"pid\":7,\"token\":" + t +
           ",\"lea\xC5\xBF"
           "e_expires_ms\":6}",
       7, 6},
      {"escaped token digits", "{\"pid\":7,\"token\":\"\\u0030123456789abcdef0123456789abcdef\"}", 7, 0},
      {"last duplicate wins", "{\"pid\":1,\"token\":" + t + ",\"pid\":2}", 2, 0},
      {"last duplicate wins across spellings", "{\"pid\":1,\"Pid\":3,\"token\":" + t + "}", 3, 0},
      {"later valid token replaces upper case", "{\"pid\":1,\"token\":" + upper + ",\"TOKEN\":" + t + "}", 1, 0},
      {"null leaves the field as it is", "{\"pid\":4,\"token\":" + t + ",\"pid\":null,\"token\":null}", 4, 0},
      {"unknown members of every kind ignored",
       "{\"x\":{\"pid\":\"no\",\"a\":[1,{\"token\":5}]},\"pid\":1,\"token\":" + t +
           ",\"y\":[1.5,true,null,\"s\",[]],\"big\":123456789012345678901234567890,\"n\":-1.5e3}",
       1, 0},
      {"largest pid", "{\"pid\":9223372036854775807,\"token\":" + t + "}", INT64_MAX, 0},
      {"lease not checked", "{\"pid\":1,\"token\":" + t + ",\"lease_expires_ms\":-9223372036854775808}", 1, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = decodeRuntimeSetLockOwnerRecord(c.input);
    // ASSERT ends the whole test at the first refused row, since the reads through record-> below
    // need a value.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->PID, c.pid);
    EXPECT_EQ(record->Token, kToken);
    EXPECT_EQ(record->LeaseExpires, c.lease);
    EXPECT_EQ(record->Scope, c.scope);
  }
}

TEST(LockRecordDecodingTest, RefusesWhatIsNotAValidRecord) {
  const std::string t = "\"" + kToken + "\"";
  const std::string upper = "\"0123456789ABCDEF0123456789ABCDEF\"";
  // The row with NUL then junk gives std::string an explicit length, as a plain literal would end
  // at the first NUL.
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"later upper-case token replaces valid", "{\"pid\":1,\"token\":" + t + ",\"Token\":" + upper + "}"},
      {"pid zero", "{\"pid\":0,\"token\":" + t + "}"},
      {"pid minus zero", "{\"pid\":-0,\"token\":" + t + "}"},
      {"negative pid", "{\"pid\":-5,\"token\":" + t + "}"},
      {"pid missing", "{\"token\":" + t + "}"},
      {"token missing", "{\"pid\":5}"},
      {"token null only", "{\"pid\":5,\"token\":null}"},
      {"string pid", "{\"pid\":\"5\",\"token\":" + t + "}"},
      {"boolean pid", "{\"pid\":true,\"token\":" + t + "}"},
      {"object pid", "{\"pid\":{\"v\":5},\"token\":" + t + "}"},
      {"array pid", "{\"pid\":[5],\"token\":" + t + "}"},
      {"fraction pid", "{\"pid\":5.0,\"token\":" + t + "}"},
      {"exponent pid", "{\"pid\":5e0,\"token\":" + t + "}"},
      {"fraction lease", "{\"pid\":5,\"token\":" + t + ",\"lease_expires_ms\":1.5}"},
      {"exponent lease", "{\"pid\":5,\"token\":" + t + ",\"lease_expires_ms\":1E3}"},
      {"pid above int64", "{\"pid\":9223372036854775808,\"token\":" + t + "}"},
      {"lease below int64", "{\"pid\":5,\"token\":" + t + ",\"lease_expires_ms\":-9223372036854775809}"},
      {"numeric token", "{\"pid\":5,\"token\":12345678901234567890123456789012}"},
      {"array token", "{\"pid\":5,\"token\":[" + t + "]}"},
      {"upper-case token", "{\"pid\":5,\"token\":" + upper + "}"},
      {"30 digits", "{\"pid\":5,\"token\":\"0123456789abcdef0123456789abcd\"}"},
      {"34 digits", "{\"pid\":5,\"token\":\"0123456789abcdef0123456789abcdef01\"}"},
      {"odd digit count", "{\"pid\":5,\"token\":\"0123456789abcdef0123456789abcdef0\"}"},
      {"non-hex letter", "{\"pid\":5,\"token\":\"0123456789abcdef0123456789abcdeg\"}"},
      {"trailing text", "{\"pid\":5,\"token\":" + t + "}x"},
      {"second object", "{\"pid\":5,\"token\":" + t + "}{}"},
      {"truncated record", "{\"pid\":5,\"token\":\"0123456789abcdef"},
      {"empty", ""},
      {"white space only", " \n"},
      {"null document", "null"},
      {"array document", "[{\"pid\":5,\"token\":" + t + "}]"},
      {"string document", t},
      {"byte order mark", "\xEF\xBB\xBF{\"pid\":5,\"token\":" + t + "}"},
      {"comment", "{/* c */\"pid\":5,\"token\":" + t + "}"},
      {"NUL then junk", "{\"pid\":5,\"token\":" + t + "}" + std::string("\0junk", 5)},
      {"trailing NUL", "{\"pid\":5,\"token\":" + t + "}" + std::string(1, '\0')},
      {"numeric scope", "{\"pid\":5,\"token\":" + t + ",\"pid_scope\":1}"},
      {"object scope", "{\"pid\":5,\"token\":" + t + ",\"pid_scope\":{\"boot\":\"b\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeRuntimeSetLockOwnerRecord(c.input).has_value()) << c.name;
  }
}

// What runtimeSetLockOwner finds under each kind of object at the lock's name.
TEST(LockOwnerTest, ReadsRegularFilesAndDirectoryFormsOnly) {
  // The refused symbolic link rows hold this same valid record, so what refuses them is the kind
  // of object, not the content.
  const std::string valid = testing::recordLine(77, kToken, 5);
  // The fifo row also guards against hanging: a blocking open of a fifo for reading waits until
  // some process opens it for writing.
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const ScopedTempDir& dir)> make;
    bool valid;
  } cases[] = {
      {"regular file", [&](auto& lock, auto&) { testing::writeFile(lock, valid, 0600); }, true},
      {"regular file with a second link",
       [&](auto& lock, auto& dir) {
         testing::writeFile(lock, valid, 0600);
         // A second hard link does not hinder reading, though platformRuntimeSetSingleLinkFile
         // refuses such a file further down.
         ASSERT_EQ(::link(lock.c_str(), dir.at("claim").c_str()), 0);
       },
       true},
      {"missing", [](auto&, auto&) {}, false},
      {"symbolic link to a valid record",
       [&](auto& lock, auto& dir) {
         testing::writeFile(dir.at("target"), valid, 0600);
         ASSERT_EQ(::symlink(dir.at("target").c_str(), lock.c_str()), 0);
       },
       false},
      {"fifo", [](auto& lock, auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, false},
      {"directory with owner.json",
       [&](auto& lock, auto&) {
         ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
         testing::writeFile(lock + "/owner.json", valid, 0600);
       },
       true},
      {"directory without owner.json", [](auto& lock, auto&) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, false},
      {"directory whose owner.json is a symbolic link",
       [&](auto& lock, auto& dir) {
         // The lock directory itself is acceptable here; the link one level down must be refused
         // too, so the no-follow rule covers both names.
         testing::writeFile(dir.at("target"), valid, 0600);
         ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(dir.at("target").c_str(), (lock + "/owner.json").c_str()), 0);
       },
       false},
      {"directory whose owner.json is a directory",
       [](auto& lock, auto&) {
         ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((lock + "/owner.json").c_str(), 0700), 0);
       },
       false},
      {"regular file with an invalid record", [](auto& lock, auto&) { testing::writeFile(lock, "{}\n", 0600); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    // A failed ASSERT inside `make` leaves only that lambda; the test is marked failed but goes on
    // to the check below.
    c.make(lock, dir);
    auto owner = runtimeSetLockOwner(lock);
    ASSERT_EQ(owner.has_value(), c.valid);
    if (owner) {
      EXPECT_EQ(owner->PID, 77);
      EXPECT_EQ(owner->Token, kToken);
      EXPECT_EQ(owner->LeaseExpires, 5);
    }
  }
}

// Blanks after a record are legal, so between 4096 and 4097 bytes the length alone decides.
TEST(LockOwnerTest, NothingLongerThanFourKibibytesIsARecord) {
  const std::string valid = testing::recordLine(77, kToken, 5);
  const struct {
    const char* name;
    int64_t size;  // the record, then blanks (or a hole) up to this size
    bool valid;
  } cases[] = {
      {"record padded to 4096 bytes", 4096, true},
      {"record padded to 4097 bytes", 4097, false},
      {"record followed by a 256 MiB hole", int64_t{256} << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string lock = testing::lockPathIn(dir.path());
    if (c.size <= 8192) {
      testing::writeFile(lock, valid + std::string(c.size - valid.size(), ' '), 0600);
    } else {
      testing::writeFile(lock, valid, 0600);
      // truncate grows the file by a hole that reads as zeros and needs next to no disk space.
      ASSERT_EQ(::truncate(lock.c_str(), c.size), 0);
    }
    EXPECT_EQ(runtimeSetLockOwner(lock).has_value(), c.valid);
  }
}

// The child's address space is limited to 128 MiB while the lock file is 256 MiB long, so taking
// the lock can succeed only if the file is not loaded whole.
TEST(LockOwnerTest, HugeJunkLockFileIsReclaimedWithinASmallAddressSpace) {
#if VANTREL_TEST_EMULATED
  GTEST_SKIP() << "qemu-user does not apply an address-space limit to the emulated program";
#endif
  if (VANTREL_TEST_SANITIZED) {
    GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow memory";
  }
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  testing::writeFile(lock, "junk", 0600);
  ASSERT_EQ(::truncate(lock.c_str(), int64_t{256} << 20), 0);
  // Comes after writeFile and truncate, as both set the modification time to the present; the lock
  // has to look 31 seconds old.
  testing::setModifiedMs(lock, platformWallClockMs() - 31000);
  // The limit goes into a child because it would stay on the test process, and an unprivileged
  // process cannot raise a hard limit again. Checks failing in a child would not reach the parent,
  // so each step has its own exit code: 10 for the limit, 11 for taking the lock, 12 for releasing
  // it.
  const testing::ChildEnd end = testing::runInChild([&] {
    const rlimit limit{128 << 20, 128 << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    auto held = acquireRuntimeSetLock(dir.path());
    if (!held) return 11;
    return releaseRuntimeSetLock(&*held) ? 0 : 12;
  });
  EXPECT_EQ(end.code, 0) << "signal " << end.signal;
  // An empty directory shows that neither the lock nor any helper object was left behind.
  EXPECT_TRUE(testing::namesIn(dir.path()).empty());
}

TEST(LockOwnerTest, ObserverRunsAfterTheOpenAndBeforeTheRead) {
  ScopedTempDir dir;
  const std::string lock = testing::lockPathIn(dir.path());
  testing::writeFile(lock, testing::recordLine(77, kToken), 0600);
  int calls = 0;
  // Removing the name after the open must not matter: the read goes through
  // the descriptor already open.
  auto observer = testing::replaceHook(runtimeSetLockOwnerReadObserver, [&] {
    ++calls;
    ASSERT_EQ(::unlink(lock.c_str()), 0);
  });
  auto owner = runtimeSetLockOwner(lock);
  // The count proves that the hook ran; without it the valid owner would say nothing about the
  // order.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->PID, 77);
}

// Two statuses match when device, inode and file type agree, whichever comes first. A status
// without a platform record matches nothing, not even another empty one.
TEST(LockObjectIdentityTest, ComparesDeviceInodeAndFileType) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("file"), "x", 0600);
  ASSERT_EQ(::link(dir.at("file").c_str(), dir.at("hardlink").c_str()), 0);
  testing::writeFile(dir.at("other"), "x", 0600);
  ASSERT_EQ(::symlink(dir.at("file").c_str(), dir.at("symlink").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.at("dir").c_str(), 0700), 0);
  auto lstatOf = [&](const char* name) { return *platformLstat(dir.at(name)); };

  struct stat faked = lstatOf("file").record();
  faked.st_mode = (faked.st_mode & ~S_IFMT) | S_IFDIR;  // same numbers, other type

  struct Case {
    const char* name;
    FileStatus left, right;
    bool same;
  } cases[] = {
      {"file and itself", lstatOf("file"), lstatOf("file"), true},
      {"file and a hard link to it", lstatOf("file"), lstatOf("hardlink"), true},
      {"file and the symbolic link's target", lstatOf("file"), *platformStat(dir.at("symlink")), true},
      {"file and a symbolic link to it", lstatOf("file"), lstatOf("symlink"), false},
      {"two files with equal content", lstatOf("file"), lstatOf("other"), false},
      {"file and a directory", lstatOf("file"), lstatOf("dir"), false},
      {"same numbers, other file type", lstatOf("file"), FileStatus(faked), false},
      {"status without a platform record", FileStatus(), lstatOf("file"), false},
      {"two statuses without a record", FileStatus(), FileStatus(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtimeSetSameLockObject(c.left, c.right), c.same);
    EXPECT_EQ(runtimeSetSameLockObject(c.right, c.left), c.same);
  }
}

// Tests start with a regular lock file and the status `observed` taken from it, and may then
// change what the name holds before or during the capture. GoogleTest builds a new fixture per
// test, so nothing carries over.
class LockCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(lock, testing::recordLine(77, kToken), 0600);
    observed = *platformLstat(lock);
  }
  // Puts a different file under the lock's name.
  void replaceLock() {
    // The replacement holds the same record, so content cannot give it away. It is made while the
    // old lock still exists, which keeps the file system from giving it the same inode number, as
    // could happen after unlink and create.
    testing::writeFile(dir.at("replacement"), testing::recordLine(77, kToken), 0600);
    ASSERT_EQ(::rename(dir.at("replacement").c_str(), lock.c_str()), 0);
  }

  ScopedTempDir dir;
  // Must follow `dir`, because members are initialised in the order they are declared.
  std::string lock = testing::lockPathIn(dir.path());
  FileStatus observed;
};

TEST_F(LockCaptureTest, ReturnsTheDescriptorsStatusOfTheObservedObject) {
  auto captured = captureRuntimeSetLockObject(lock, observed);
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_TRUE(runtimeSetSameLockObject(*captured, observed));
}

TEST_F(LockCaptureTest, CapturesADirectoryFormLock) {
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  // `observed` has to be taken anew: SetUp recorded the regular file, which would no longer match.
  observed = *platformLstat(lock);
  auto captured = captureRuntimeSetLockObject(lock, observed);
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_TRUE(captured->isDirectory());
}

// ENOENT stays recognisable, so a caller can tell a lock that went away from one that was
// replaced.
TEST_F(LockCaptureTest, VanishedLockGivesTheOpenError) {
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  auto captured = captureRuntimeSetLockObject(lock, observed);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(), "open " + lock + ": No such file or directory");
  EXPECT_TRUE(captured.error().is(ENOENT));
}

TEST_F(LockCaptureTest, LockReplacedBeforeTheOpenIsAChangedOwnership) {
  replaceLock();
  auto captured = captureRuntimeSetLockObject(lock, observed);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(), testing::kOwnershipChanged);
  // Unlike a vanished lock, a changed one is no reason to attempt again.
  EXPECT_FALSE(captured.error().is(ENOENT));
}

TEST_F(LockCaptureTest, LockReplacedAfterTheOpenIsAChangedOwnership) {
  // The hook swaps the file when the descriptor is already open on the observed object, so the
  // descriptor still matches; only another look at the name can reveal the change.
  auto observer = testing::replaceHook(runtimeSetLockCaptureObserver, [&] { replaceLock(); });
  auto captured = captureRuntimeSetLockObject(lock, observed);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(), testing::kOwnershipChanged);
}

TEST(LockTokenTest, TheFormIsThirtyTwoLowerCaseHexDigits) {
  const struct {
    const char* name;
    std::string token;
    bool valid;
  } cases[] = {
      {"lower-case digits", kToken, true},
      {"one upper-case digit", "0123456789abcdef0123456789abcdeF", false},
      // A letter that Unicode lower-cases but ASCII does not: no form of
      // lower-casing may let it pass.
      {"fullwidth capital A", "0123456789abcdef0123456789abcd\xEF\xBC\xA1", false},
      {"31 digits", kToken.substr(1), false},
      {"33 digits", kToken + "0", false},
      {"a letter beyond f", "0123456789abcdef0123456789abcdeg", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeSetLockTokenValid(c.token), c.valid) << c.name;
}

// Statuses come from lstat, so the symbolic link is judged itself and not the single-link file it
// points to.
TEST(LockObjectIdentityTest, OnlyARegularFileWithOneLinkIsARuntimeFile) {
  ScopedTempDir dir;
  testing::writeFile(dir.at("file"), "x", 0600);
  testing::writeFile(dir.at("linked"), "x", 0600);
  // Raises the link count of "linked" to 2, which is what its row is refused for.
  ASSERT_EQ(::link(dir.at("linked").c_str(), dir.at("second").c_str()), 0);
  ASSERT_EQ(::symlink(dir.at("file").c_str(), dir.at("symlink").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.at("dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool single;
  } cases[] = {{"file", true}, {"linked", false}, {"symlink", false}, {"dir", false}};
  for (const auto& c : cases)
    EXPECT_EQ(platformRuntimeSetSingleLinkFile(*platformLstat(dir.at(c.name))), c.single) << c.name;
  EXPECT_FALSE(platformRuntimeSetSingleLinkFile(FileStatus()));
}

}  // namespace
}  // namespace vantrel
