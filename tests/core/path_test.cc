/*
 * Pins down path handling that works on the text alone, so the paths named here need not exist.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// A ".." cancels the name before it: in "a/../.." the first removes "a" and the second, with
// nothing left to cancel, stays. At the root it is dropped, so "/../a" gives "/a".
TEST(PathTest, CleanIsLexical) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./", "."},
      {"/srv/c/", "/srv/c"},
      {"a/b/../../..", ".."},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"/srv/c/", "0.8.1", "vantrel"}), "/srv/c/0.8.1/vantrel");
  EXPECT_EQ(joinPath({"", "x"}), "x");
  // With no element left the result stays empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"cache", "vantrel"}), "cache/vantrel");
}

TEST(PathTest, DirAndBaseName) {
  EXPECT_EQ(dirName("/a/b/vantrel"), "/a/b");
  EXPECT_EQ(dirName("vantrel"), ".");
  EXPECT_EQ(baseName("/a/b/vantrel"), "vantrel");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
}

}  // namespace
}  // namespace vantrel
