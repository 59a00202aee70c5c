/*
 * Checks SHA-256 over files and over strings against fixed digests, and the error for a file that
 * can't be opened. Each content goes through both functions, and their raw digests must agree.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;

// Known digests, of files both smaller and much larger than one read, so
// that every piece of a streamed file counts and counts once.
TEST(Sha256Test, FileDigestMatchesKnownValues) {
  static const struct {
    const char* name;
    std::string content;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir.at("file"), c.content);
    auto digest = fileSHA256(dir.at("file"));
    // Guards the dereference below; a failure here also ends the remaining cases.
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(hexEncode(*digest), c.digest);
    // The file's digest has just been compared with the known value, so equality with it is enough
    // for the string.
    auto ofString = sha256Of(c.content);
    ASSERT_TRUE(ofString.has_value());
    EXPECT_EQ(*ofString, *digest);
  }
}

TEST(Sha256Test, FileDigestReturnsTheOpenErrorUnchanged) {
  ScopedTempDir dir;
  auto missing = fileSHA256(dir.at("missing"));
  ASSERT_FALSE(missing.has_value());
  // The text starts with "open", with nothing about digests put in front, and the errno stays
  // reachable.
  EXPECT_EQ(missing.error().message(), "open " + dir.at("missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ENOENT));
}

}  // namespace
}  // namespace vantrel
