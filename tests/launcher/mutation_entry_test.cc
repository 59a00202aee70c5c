// The entry point's mutation run with the production verifier and runner,
// against the stand-in native tool as the cached binary.
#include "launcher/mutation_entry.h"

#include <gtest/gtest.h>

#include "mutation/mutation_fixture.h"
#include "support/environment.h"
#include "support/files.h"

namespace vantrel {
namespace {

using testing::MutationCache;

// Uninstall runs against the same cache and target as install, so the file written in the first
// half is what the second half has to remove. Install is therefore asserted and uninstall is not
// tried without it.
TEST(MutationEntryTest, InstallAndUninstallRunFromASnapshot) {
  MutationCache cache;
  cache.installProgram(VANTREL_TEST_STANDIN);
  const std::string target = cache.at("managed/bin");
  const std::string installed = target + "/vantrel-standin-installed";

  ::testing::internal::CaptureStdout();
  const Status install = execBinaryWithRuntimeLock(cache.executable(), {"install", "--dir", target});
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(install.has_value()) << install.error().message();
  // The stand-in names its argument 0: the snapshot's copy, not the cache.
  const std::string content = testing::readFile(installed);
  // Only the start and the end of the snapshot path are compared, which leaves the part after
  // "vantrel-mutation-" open. A path inside the cache would fail the prefix check.
  EXPECT_TRUE(content.starts_with("installed by " + cache.temporaryDirectory() + "/vantrel-mutation-")) << content;
  EXPECT_TRUE(content.ends_with("/vantrel\n")) << content;
  EXPECT_TRUE(cache.temporaryEntries().empty());

  ::testing::internal::CaptureStdout();
  const Status uninstall = execBinaryWithRuntimeLock(cache.executable(), {"uninstall", "--dir", target});
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(uninstall.has_value()) << uninstall.error().message();
  EXPECT_FALSE(testing::pathExists(installed));
  EXPECT_TRUE(cache.temporaryEntries().empty());
  // The version directory has to end with the binary alone, so neither a lock nor a claim file may
  // remain beside it after the two runs.
  EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
}

// The first row lets the child run and turns its exit status 3 into the error text. The second
// fails earlier, at the check of the cached binary, and so gets a different message.
TEST(MutationEntryTest, ChildStatusAndCandidateCheckDecideTheOutcome) {
  struct Case {
    const char* program;
    const char* exitVariable;
    const char* error;
  } cases[] = {
      {VANTREL_TEST_STANDIN, "3", "exit status 3"},
      // The cached binary's own "--version" fails: the set is not usable.
      {VANTREL_TEST_STANDIN_EXIT1, nullptr, "cached runtime assets changed before mutation launch"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.program);
    MutationCache cache;
    cache.installProgram(test.program);
    testing::ScopedEnvironment exitStatus("VANTREL_STANDIN_EXIT", test.exitVariable);
    ::testing::internal::CaptureStdout();
    const Status result = execBinaryWithRuntimeLock(cache.executable(), {"install", "--dir", cache.at("target")});
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), test.error);
    // Failure has to clean up as success does: no snapshot stays in the temporary directory, and
    // the cached binary is kept even when it failed its check.
    EXPECT_TRUE(cache.temporaryEntries().empty());
    EXPECT_EQ(cache.versionEntries(), std::vector<std::string>{"vantrel"});
  }
}

}  // namespace
}  // namespace vantrel
