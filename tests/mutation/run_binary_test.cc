// runMutationBinary against real programs: the stand-in native tool reports
// what it received.
#include <gtest/gtest.h>

#include <algorithm>

#include "mutation/mutation_fixture.h"
#include "mutation/mutation_run.h"
#include "mutation/snapshot.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedEnvironment;

// The expected values are built in this process and compared with the report the child leaves in
// the temporary directory, so the check covers what arrived, not what was sent.
TEST(RunMutationBinaryTest, ChildGetsThePathTheFilteredEnvironmentTheStreamsAndTheWorkingDirectory) {
  testing::ScopedTempDir dir;
  const std::string report = dir.at("report");
  ScopedEnvironment reportVariable("VANTREL_STANDIN_REPORT", report.c_str());
  ScopedEnvironment assets("ZELK_ASSETS_DIR", "/assets");
  ScopedEnvironment uiAssets("zelk_ui_assets_dir", "/ui");
  // One letter longer than a withheld name: a filter that matched by prefix would drop it too.
  ScopedEnvironment kept("ZELK_ASSETS_DIRS", "/kept");
  testing::ScopedWorkingDirectory cwd(dir.path());
  // An empty string, a space, a flag and bytes that are not UTF-8 must each arrive as one
  // unaltered argument; joining them into a command line would lose those boundaries.
  const std::vector<std::string> args = {"show", "", "two words", "--dir=/x", "\xff\x01"};
  // Reads the live environment, so it has to follow the scoped variables above; taken earlier, it
  // would lack the report path and the kept entry that the child inherits.
  const std::vector<std::string> expectedEnvironment = mutationSnapshotEnvironment();

  ::testing::internal::CaptureStdout();
  const Status result = runMutationBinary(VANTREL_TEST_STANDIN, args);
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(result.has_value()) << result.error().message();
  const testing::StandinReport seen = testing::readStandinReport(report);
  // The child's list begins with the program path, giving six entries for five arguments; the
  // count in the output below leaves the path out.
  std::vector<std::string> expectedArgs = {VANTREL_TEST_STANDIN};
  expectedArgs.insert(expectedArgs.end(), args.begin(), args.end());
  EXPECT_EQ(seen.args, expectedArgs);
  EXPECT_EQ(testing::sortedEntries(seen.env), testing::sortedEntries(expectedEnvironment));
  // The comparison above takes its expectation from the filter itself, so a wrong filter could
  // still agree with the child; these checks name the entries outright.
  EXPECT_NE(std::find(seen.env.begin(), seen.env.end(), "ZELK_ASSETS_DIRS=/kept"), seen.env.end());
  for (const std::string& entry : seen.env) {
    EXPECT_FALSE(entry.starts_with("ZELK_ASSETS_DIR=") || entry.starts_with("zelk_ui_assets_dir=")) << entry;
  }
  EXPECT_EQ(seen.cwd, dir.path());
  // The child's output went to our own standard output, which the capture
  // had replaced.
  EXPECT_NE(out.find(std::string("started as ") + VANTREL_TEST_STANDIN + " with 5 arguments"), std::string::npos)
      << out;
}

TEST(RunMutationBinaryTest, ReportsHowTheChildEnded) {
  // In the shell rows $$ expands to the shell's own process ID, so the child dies by the signal
  // and has no exit status to report.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char* exitVariable;
    const char* error;  // null for success
  } cases[] = {
      {VANTREL_TEST_STANDIN, {"install", "--dir", "."}, nullptr, nullptr},
      {VANTREL_TEST_STANDIN, {"show"}, "3", "exit status 3"},
      {VANTREL_TEST_STANDIN, {"show"}, "1", "exit status 1"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, nullptr, "signal: killed"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, nullptr, "signal: terminated"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.program + " " + ::testing::PrintToString(test.args));
    testing::ScopedTempDir dir;
    testing::ScopedWorkingDirectory cwd(dir.path());
    ScopedEnvironment exitStatus("VANTREL_STANDIN_EXIT", test.exitVariable);
    ::testing::internal::CaptureStdout();
    const Status result = runMutationBinary(test.program, test.args);
    (void)::testing::internal::GetCapturedStdout();
    if (test.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // Must stop the test here, because the next line reads an error that a successful result
      // does not hold.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), test.error);
    }
  }
}

TEST(RunMutationBinaryTest, StartFailureIsThePlatformError) {
  testing::ScopedTempDir dir;
  testing::ScopedWorkingDirectory cwd(dir.path());
  // A bare name is a path in the working directory, never looked up in PATH.
  for (const std::string& program : {dir.at("missing"), std::string("sh")}) {
    SCOPED_TRACE(program);
    const Status result = runMutationBinary(program, {"install"});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(ENOENT)) << result.error().message();
    EXPECT_NE(result.error().message().find(program), std::string::npos) << result.error().message();
  }
}

}  // namespace
}  // namespace vantrel
