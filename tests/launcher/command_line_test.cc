/*
 * Pins down what the launcher derives from its arguments and from its build: which argument lists
 * count as an install, uninstall or update, what is passed on to the native tool, and which
 * version text and update notice the binary carries. The argument tests are tables of lists
 * without the program name. The later tests compare compiled-in text with the changelog in the
 * source tree and with the configured update setting. The functions are called directly, so no
 * launcher process is started.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "launcher/launcher_version.h"
#include "support/environment.h"

namespace vantrel {
namespace {

using Args = std::vector<std::string>;

// Words with a leading dash are passed over, except the help and version flags, which end the scan
// with no result. The first other word decides, even an empty one: in "--dir /x uninstall" that is
// "/x", so the uninstall behind it doesn't count.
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
    // Brackets keep empty arguments visible: {"", "install"} is shown as [][install].
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(runtimeMutationAction(c.args), c.word) << shown;
  }
}

// The default goes at the end, after any extra arguments. A "--dir" without a value or an empty
// "--dir=" still counts as given and leaves the list unchanged.
TEST(NativeArgsTest, OnlyUninstallWithoutADirectoryGetsTheDefault) {
  // The expected default directory is built from HOME, so it is fixed here.
  testing::ScopedEnvironment home("HOME", "/home/u");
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

// The build a bug report names: the version of the changelog's top entry
// (the one the Debian package takes), a source revision and the processor.
TEST(LauncherBuildTest, NamesTheChangelogVersionTheRevisionAndTheProcessor) {
  std::ifstream changelog(std::string(VANTREL_TEST_SOURCE_DIR) + "/packaging/debian/changelog");
  std::string entry;
  ASSERT_TRUE(std::getline(changelog, entry));
  std::smatch version;
  ASSERT_TRUE(std::regex_search(entry, version, std::regex("^vantrel \\(([^)]+)\\)"))) << entry;
  const std::string build = launcherBuild();
  // The dots are escaped so that 1.2 can't match 1x2, and the whole string must match, so trailing
  // text fails too.
  EXPECT_TRUE(std::regex_match(
      build, std::regex(std::regex_replace(version[1].str(), std::regex("\\."), "\\.") +
                        ", source revision ([0-9a-f]{12}(-modified)?|unknown), linux/" + VANTREL_TEST_PROCESSOR_WORD)))
      << build;
}

TEST(UpdateNoticeTest, EachMethodGivesItsOwnCompleteCommandOnOneLine) {
  static const struct {
    UpdateMethod method;
    std::string command;  // what the user copies, in full
    std::string foreign;  // the other method's tool, never named
  } cases[] = {
      {UpdateMethod::cmake,
       "git pull --ff-only origin main && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build && "
       "cmake --install build --prefix \"$HOME/.local\"",
       "apt-get"},
      {UpdateMethod::apt, "sudo apt-get update && sudo apt-get install --only-upgrade vantrel", "cmake"},
  };
  for (const auto& c : cases) {
    const std::string notice(updateNotice(c.method));
    EXPECT_TRUE(notice.starts_with("vantrel: this launcher (" + launcherBuild() + ") is maintained through its "))
        << notice;
    EXPECT_TRUE(notice.ends_with(": " + c.command)) << notice;
    // The newline that ends the printed line is added outside updateNotice.
    EXPECT_EQ(notice.find('\n'), std::string::npos) << notice;
    EXPECT_EQ(notice.find(c.foreign), std::string::npos) << notice;
  }
  EXPECT_NE(updateNotice(UpdateMethod::cmake), updateNotice(UpdateMethod::apt));
}

TEST(UpdateNoticeTest, TheBuildSettingChoosesTheMethod) {
  const std::string configured = VANTREL_TEST_UPDATE_NOTICE;
  const struct {
    const char* setting;
    UpdateMethod method;
  } settings[] = {{"cmake", UpdateMethod::cmake}, {"apt", UpdateMethod::apt}};
  // Without this count, a setting missing from the table would skip each row and pass unchecked.
  int matched = 0;
  for (const auto& s : settings) {
    if (configured != s.setting) continue;
    ++matched;
    EXPECT_EQ(builtUpdateMethod(), s.method) << s.setting;
  }
  EXPECT_EQ(matched, 1) << "unknown setting " << configured;
}

}  // namespace
}  // namespace vantrel
