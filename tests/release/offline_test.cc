// The offline switch: which values it takes, and that a download which would
// need the network fails before any request while a mirror directory still
// works.
#include "release/offline.h"

#include <gtest/gtest.h>

#include <string>

#include "core/path.h"
#include "pipeline_fixture.h"
#include "release/identity.h"
#include "support/files.h"

namespace vantrel {
namespace {

using testing::readFile;

TEST(OfflineSwitchTest, TakesZeroOneOrNothing) {
  struct Case {
    const char* value;
    std::optional<bool> offline;  // empty: refused
  };
  // The match is exact: no trimming (" 1"), no number parsing ("01") and no words ("true"). Empty
  // means the same as "0".
  const Case cases[] = {{"", false},           {"0", false},         {"1", true},          {"true", std::nullopt},
                        {"yes", std::nullopt}, {" 1", std::nullopt}, {"01", std::nullopt}, {"2", std::nullopt}};
  for (const Case& c : cases) {
    const auto offline = parseOfflineSwitch(c.value);
    ASSERT_EQ(offline.has_value(), c.offline.has_value()) << '"' << c.value << '"';
    if (offline) {
      EXPECT_EQ(*offline, *c.offline) << '"' << c.value << '"';
    } else {
      // The message quotes the value as given, so the leading space of " 1" stays visible.
      EXPECT_EQ(offline.error().message(),
                std::string("invalid VANTREL_OFFLINE: neither 0 nor 1: \"") + c.value + "\"");
    }
  }
}

// The host has a complete release from the constructor on, so a refused download cannot be blamed
// on missing files.
class OfflineDownloadTest : public testing::PipelineTest {
 protected:
  OfflineDownloadTest() { publish(readFile(VANTREL_TEST_STANDIN)); }
  // Only the source differs between the refusals, so the tests pass in the URL they expect to be
  // named.
  static std::string refusal(const std::string& from) {
    return "VANTREL_OFFLINE=1 forbids the download that the package cache needs: v0.8.1 for linux/" +
           std::string(processorWord) + " from " + from +
           "; run once with the network, or set VANTREL_RELEASE_MIRROR to a directory holding the release";
  }
};

TEST_F(OfflineDownloadTest, WhatNeedsTheNetworkFailsBeforeAnyRequest) {
  ReleaseSource builtIn = localSource();
  builtIn.offline = true;
  // Copied after offline was set, so both sources carry the switch and differ only in the mirror.
  ReleaseSource mirror = builtIn;
  mirror.mirror = {ReleaseMirror::Kind::https, url("/mirror")};
  for (const auto& [source, from] :
       {std::pair{builtIn, url(releaseDownloadPath())}, std::pair{mirror, url("/mirror/")}}) {
    const Outcome outcome = downloadWith(source);
    EXPECT_EQ(outcome.error, refusal(from));
    // No progress line either: the refusal comes before the download is announced.
    EXPECT_EQ(outcome.err, "");
  }
  // Connections are counted, not requests, so even a handshake without a request would fail the
  // test.
  EXPECT_EQ(host_->connectionCount(), 0);
  EXPECT_FALSE(testing::pathExists(dirName(dest_)));
}

TEST_F(OfflineDownloadTest, AMirrorDirectoryStillWorks) {
  const std::string directory = dir_.at("mirror");
  // The directory gets its own archive and manifest, so nothing has to come from the host, which
  // the connection count below confirms.
  publishInto(directory, readFile(VANTREL_TEST_STANDIN));
  ReleaseSource source = localSource();
  source.offline = true;
  source.mirror = {ReleaseMirror::Kind::directory, directory};
  const Outcome outcome = downloadWith(source);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.err, testing::kProgressLine);
  EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN));
  EXPECT_EQ(host_->connectionCount(), 0);
}

}  // namespace
}  // namespace vantrel
