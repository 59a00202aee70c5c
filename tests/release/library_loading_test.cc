// The launcher maps libcurl (and through it libssl, libcrypto and the rest
// of the network stack) only when a download starts, never at start-up.
#include <gtest/gtest.h>

#include <string>

#include "https_fixture.h"
#include "support/processes.h"

namespace vantrel {
namespace {

class LibraryLoadingTest : public testing::HttpsTest {};

TEST_F(LibraryLoadingTest, NothingOfTheNetworkStackIsMappedUntilTheFirstDownload) {
  serve("asset", "content");
  const auto idle = testing::runProgram({VANTREL_TEST_LIBRARY_PROBE, "idle"});
  ASSERT_EQ(idle.exitStatus, 0) << idle.err;
  EXPECT_EQ(idle.out, "");

  const auto fetched = testing::runProgram({VANTREL_TEST_LIBRARY_PROBE, "fetch", url("/asset"), dir_.at("dest")});
  ASSERT_EQ(fetched.exitStatus, 0) << fetched.err;
  EXPECT_EQ(fetched.out.find("error:"), std::string::npos) << fetched.out;
  EXPECT_NE(fetched.out.find("libcurl.so.4"), std::string::npos) << fetched.out;
  EXPECT_NE(fetched.out.find("libssl.so"), std::string::npos) << fetched.out;
}

TEST_F(LibraryLoadingTest, AMissingLibcurlIsNamedInOneLine) {
  const auto missing = testing::runProgram({VANTREL_TEST_LIBRARY_PROBE, "missing", url("/asset")});
  ASSERT_EQ(missing.exitStatus, 0) << missing.err;
  EXPECT_EQ(missing.out,
            "error: cannot load libcurl (install the libcurl4 package): libcurl-missing.so.4: cannot open shared "
            "object file: No such file or directory\n");
  EXPECT_EQ(host_->totalRequests(), 0);
}

}  // namespace
}  // namespace vantrel
