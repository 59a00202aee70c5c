// The launcher maps libcurl (and through it libssl, libcrypto and the rest
// of the network stack) only when a download starts, and ISA-L only when an
// archive is extracted, never at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "archive/gzip_stream.h"
#include "https_fixture.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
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

TEST_F(LibraryLoadingTest, IsalIsMappedOnlyOnceAnArchiveIsInflated) {
  if (!isalInflateAvailable()) GTEST_SKIP() << "ISA-L (libisal.so.2, Debian's libisal2) cannot be loaded here";
  testing::writeFile(dir_.at("data.gz"), testing::gzipCompress("content"));
  const auto inflated = testing::runProgram({VANTREL_TEST_LIBRARY_PROBE, "inflate", dir_.at("data.gz")});
  ASSERT_EQ(inflated.exitStatus, 0) << inflated.err;
  // The mapped file is the versioned one behind the name, libisal.so.2.0.30 or so.
  EXPECT_TRUE(inflated.out.starts_with("decoded by isal\nlibisal.so.2")) << inflated.out;
  EXPECT_EQ(std::count(inflated.out.begin(), inflated.out.end(), '\n'), 2) << inflated.out;
}

TEST_F(LibraryLoadingTest, WithoutIsalZlibInflates) {
  testing::writeFile(dir_.at("data.gz"), testing::gzipCompress("content"));
  const auto inflated = testing::runProgram({VANTREL_TEST_LIBRARY_PROBE, "inflate-without-isal", dir_.at("data.gz")});
  ASSERT_EQ(inflated.exitStatus, 0) << inflated.err;
  EXPECT_EQ(inflated.out,
            "decoded by zlib\nerror: cannot load ISA-L (install the libisal2 package): libisal-missing.so.2: cannot "
            "open shared object file: No such file or directory\n");
}

}  // namespace
}  // namespace vantrel
