// End-to-end: the installed launcher, run as a user would, with a seeded
// package cache, hands its process over to the cached native tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string_view>

#include "core/platform_unix.h"
#include "core/text.h"
#include "launcher/command_line.h"
#include "launcher/launcher_version.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::environmentWith;
using testing::runProgram;
using testing::ScopedTempDir;

struct Report {
  int pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> fds;
};

std::string unhex(const std::string& text) {
  auto bytes = hexDecode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad hex>";
}

Report readReport(const std::string& path) {
  Report report;
  const std::string content = testing::readFile(path);
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t end = content.find('\n', pos);
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "pid") report.pid = std::stoi(value);
    if (key == "arg") report.args.push_back(unhex(value));
    if (key == "env") report.env.push_back(unhex(value));
    if (key == "fd") report.fds.push_back(value);
  }
  return report;
}

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    versionDir_ = dir_.at("cache/0.8.1");
    ASSERT_TRUE(platformMkdirAll(versionDir_, 0755).has_value());
    testing::writeFile(versionDir_ + "/vantrel", testing::readFile(VANTREL_TEST_STANDIN), 0755);
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) {
    // A proxy on a closed local port: should anything try to download, it
    // fails here instead of reaching beyond this machine.
    // An extra entry replaces the default of the same name.
    std::vector<std::string> entries = {"ZELK_CACHE_DIR=" + dir_.at("cache"), "HOME=" + dir_.at("home"),
                                        "VANTREL_STANDIN_REPORT=" + dir_.at("report"),
                                        "HTTPS_PROXY=http://127.0.0.1:9"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return environmentWith(entries);
  }

  ScopedTempDir dir_;
  std::string versionDir_;
};

TEST_F(HandOverTest, TheToolTakesOverPidArgumentsEnvironmentAndStatus) {
  const std::vector<std::string> args = {"run", "", "two words", "\xff\xfe not utf-8", "--dir=/x", "-"};
  std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto env = environment({"VANTREL_STANDIN_EXIT=7", "ODD=\x01\xff"});
  testing::RunOptions options;
  options.environment = env;
  const auto run = runProgram(argv, options);
  EXPECT_EQ(run.exitStatus, 7) << run.err;
  EXPECT_EQ(run.err, "");

  const Report report = readReport(dir_.at("report"));
  EXPECT_EQ(report.pid, run.pid);  // the same process, not a child
  ASSERT_FALSE(report.args.empty());
  EXPECT_EQ(report.args[0], versionDir_ + "/vantrel");
  EXPECT_EQ(std::vector<std::string>(report.args.begin() + 1, report.args.end()), args);
  EXPECT_EQ(testing::sortedEntries(report.env), testing::sortedEntries(env));
  // Nothing the launcher opened crosses the exec: only the three streams.
  EXPECT_EQ(report.fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(HandOverTest, AWarmStartMapsNoNetworkTlsOrCxxRuntimeLibrary) {
  testing::RunOptions options;
  options.environment = environment({"VANTREL_STANDIN_PARENT_MAPS=" + dir_.at("maps")});
  const auto run = runProgram({VANTREL_TEST_INSTALLED_LAUNCHER, "run"}, options);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The stand-in copied the launcher's memory map while the launcher waited
  // for its candidate check.
  const std::string maps = testing::readFile(dir_.at("maps"));
  EXPECT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* library : {"libcurl", "libcrypto", "libssl", "libnghttp2", "libstdc++", "libz.so"}) {
    // The sanitizers' runtime brings the C++ runtime library with it.
    if (VANTREL_TEST_SANITIZED && std::string_view(library) == "libstdc++") continue;
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
}

TEST_F(HandOverTest, UpdateIsAnsweredBeforeTheCacheIsTouched) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update"}, {"--verbose", "update"}}) {
    std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    // A cache that cannot even be created.
    options.environment = environmentWith({"ZELK_CACHE_DIR=/proc/vantrel-cannot-exist/cache"});
    const auto run = runProgram(argv, options);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    // The notice this build was configured for, as one line ending in the
    // command that updates it.
    const std::string update = std::string(VANTREL_TEST_UPDATE_NOTICE) == "apt"
                                   ? "sudo apt-get install --only-upgrade vantrel\n"
                                   : "cmake --install build --prefix \"$HOME/.local\"\n";
    EXPECT_TRUE(run.err.starts_with("vantrel: this launcher (" + launcherBuild() + ") is maintained through its "))
        << run.err;
    EXPECT_TRUE(run.err.ends_with(update)) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

// Every failure is one line and status 1, whatever bytes the paths in it
// hold: what would break the line or drive a terminal is escaped, and an
// ordinary path is printed as it is, without quotes.
TEST_F(HandOverTest, FailuresEndWithOneLineAndStatusOne) {
  static const struct {
    const char* name;
    std::string folder;  // a folder of the test directory, as the file system holds it
    std::string shown;   // the same folder in the message
  } cases[] = {
      {"ordinary", "linked-cache", "linked-cache"},
      {"blank and quote", "my \"cache\"", "my \"cache\""},
      {"newline", "c\nvantrel: forged line", "c\\nvantrel: forged line"},
      {"tab and ESC", "c\t\x1b[2Jd", "c\\t\\x1b[2Jd"},
      {"invalid UTF-8", "c\xff\xc3", "c\\xff\\xc3"},
  };
  ASSERT_TRUE(platformMkdirAll(dir_.at("elsewhere"), 0755).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A version directory that is a symbolic link is refused before anything
    // else happens.
    ASSERT_TRUE(platformMkdirAll(dir_.at(c.folder), 0755).has_value());
    ASSERT_EQ(::symlink(dir_.at("elsewhere").c_str(), dir_.at(c.folder + "/0.8.1").c_str()), 0);
    testing::RunOptions options;
    options.environment = environment({"ZELK_CACHE_DIR=" + dir_.at(c.folder)});
    auto run = runProgram({VANTREL_TEST_INSTALLED_LAUNCHER, "run"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vantrel: refusing unsafe package-cache directory: " + dir_.at(c.shown + "/0.8.1") + "\n");

    // A system error names the path the same way: here the cache directory
    // is a regular file.
    testing::writeFile(dir_.at(c.folder + ".file"), "");
    options.environment = environment({"ZELK_CACHE_DIR=" + dir_.at(c.folder + ".file")});
    run = runProgram({VANTREL_TEST_INSTALLED_LAUNCHER, "run"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "vantrel: mkdir " + dir_.at(c.shown + ".file") + ": Not a directory\n");
  }
  EXPECT_FALSE(testing::pathExists(dir_.at("report")));  // the tool never ran
}

}  // namespace
}  // namespace vantrel
