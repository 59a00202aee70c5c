#include "release/candidate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

TEST(CandidateTest, ExitStatusZeroWithinTheDeadlinePasses) {
  EXPECT_TRUE(verifyCandidate(VANTREL_TEST_STANDIN).has_value());
}

TEST(CandidateTest, FailuresCarryTheRunsOwnReport) {
  static const struct {
    std::string binary;
    int64_t timeoutMs;
    std::string message;
  } cases[] = {
      {VANTREL_TEST_STANDIN_EXIT1, 15000, "downloaded binary failed to run: exit status 1"},
      {VANTREL_TEST_STANDIN_SLEEPY, 300,
       "downloaded binary verification timed out: candidate check deadline of 300ms exceeded"},
      {"/nonexistent/vantrel", 15000,
       "downloaded binary failed to run: start /nonexistent/vantrel: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto checked = verifyCandidateWithTimeout(c.binary, c.timeoutMs);
    ASSERT_FALSE(checked.has_value()) << c.binary;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(CandidateTest, ANonExecutableFileFailsToRun) {
  testing::ScopedTempDir dir;
  // Mode 0644 has no execute bit for anyone, so starting the file fails even when the tests run as
  // root, although the script itself would exit with 0.
  testing::writeFile(dir.at("vantrel"), "#!/bin/sh\nexit 0\n", 0644);
  auto checked = verifyCandidate(dir.at("vantrel"));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "downloaded binary failed to run: start " + dir.at("vantrel") + ": Permission denied");
}

TEST(CandidateTest, TheCandidatesOutputIsNotShown) {
  testing::ScopedTempDir dir;
  // Text still held in the stdio buffers would otherwise be written after the switch and land in
  // the capture file.
  fflush(stdout);
  fflush(stderr);
  const int savedOut = dup(1), savedErr = dup(2);
  const int capture = open(dir.at("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(capture, 1);
  dup2(capture, 2);
  const auto checked = verifyCandidate(VANTREL_TEST_STANDIN_NOISY);
  // Restored before the expectations, so that a failure report reaches the real stdout.
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(capture);
  EXPECT_TRUE(checked.has_value());
  EXPECT_EQ(testing::readFile(dir.at("captured")), "");
}

// The deadline is real: a candidate that sleeps past 15 s is killed at 15 s.
TEST(CandidateTest, RealDeadlineKillsASleepingCandidate) {
  auto checked = verifyCandidate(VANTREL_TEST_STANDIN_SLEEPY);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "downloaded binary verification timed out: candidate check deadline of 15s exceeded");
  EXPECT_TRUE(checked.error().is(ETIMEDOUT));
}

}  // namespace
}  // namespace vantrel
