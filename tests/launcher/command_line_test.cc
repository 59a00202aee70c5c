#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrel {
namespace {

using Args = std::vector<std::string>;

TEST(CommandWordTest, ScanStopsAtTheFirstDecidingArgument) {
  static const struct {
    Args args;
    std::string word;
  } cases[] = {
      {{}, ""},
      {{"update"}, "update"},
      {{"--verbose", "update"}, "update"},
      {{"cli", "update"}, ""},
      {{"config", "install"}, ""},
      {{"hook-augment", "uninstall"}, ""},
      {{"--help", "install"}, ""},
      {{"-h", "install"}, ""},
      {{"--version", "uninstall"}, ""},
      {{"-v", "install"}, "install"},
      {{"--", "install"}, "install"},
      {{"-", "uninstall"}, "uninstall"},
      {{"--dir=/x", "uninstall"}, "uninstall"},
      {{"", "install"}, ""},
      {{"--dir", "/x", "uninstall"}, ""},
      {{"Install"}, ""},
      {{"run", "install"}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(runtimeMutationAction(c.args), c.word) << shown;
  }
}

TEST(NativeArgsTest, OnlyUninstallWithoutADirectoryGetsTheDefault) {
  ::setenv("HOME", "/home/u", 1);
  static const struct {
    Args args;
    Args native;
  } cases[] = {
      {{"uninstall"}, {"uninstall", "--dir", "/home/u/.local/bin"}},
      {{"-v", "uninstall", "extra"}, {"-v", "uninstall", "extra", "--dir", "/home/u/.local/bin"}},
      {{"uninstall", "--dir=/opt/bin"}, {"uninstall", "--dir=/opt/bin"}},
      {{"--dir=/opt/bin", "uninstall"}, {"--dir=/opt/bin", "uninstall"}},
      {{"uninstall", "--dir"}, {"uninstall", "--dir"}},
      {{"uninstall", "--dir=", "x"}, {"uninstall", "--dir=", "x"}},
      {{"install"}, {"install"}},
      {{"--dir", "/x", "uninstall"}, {"--dir", "/x", "uninstall"}},
      {{}, {}},
      {{"a", "", "\xff"}, {"a", "", "\xff"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeArgs(c.args), c.native);
}

}  // namespace
}  // namespace vantrel
