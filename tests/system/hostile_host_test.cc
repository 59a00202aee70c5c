// Release hosts that misbehave: every case ends with one exact error line and
// status 1, leaves the package cache as it was and the temporary directory
// empty. Only transient failures are fetched again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

struct HostileCase {
  const char* name;
  std::function<void(SystemWorld&)> arrange;
  std::function<std::string(SystemWorld&)> expectedLine;
};

std::string archiveURL() { return "https://" VANTREL_TEST_RELEASE_HOST + SystemWorld::releasePath(releaseAssetName); }

const std::string kProgressLine = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

// `lines` are what follows the progress line on standard error.
void expectRefusedAndUnchanged(SystemWorld& world, const std::string& lines) {
  // A cached binary that fails its check makes every launch download.
  world.seedCache(VANTREL_TEST_STANDIN_EXIT1);
  const std::string before = treeListing(world.dir().at("cache"));
  const auto run = world.launch({"run"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kProgressLine + lines);
  EXPECT_EQ(treeListing(world.dir().at("cache")), before);
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHostTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHostTest, FailsWithOneLineAndChangesNothing) {
  if (VANTREL_TEST_EMULATED && std::string_view(GetParam().name) == "EndlessBody") {
    // 256 MiB through TLS under an emulator can take longer than the 120 s
    // whole-request limit on a small machine; the native build and the
    // release suite (with shortened limits) cover the size limit.
    GTEST_SKIP() << "too slow to reach the size limit under emulation";
  }
  SystemWorld world;
  GetParam().arrange(world);
  expectRefusedAndUnchanged(world, GetParam().expectedLine(world) + "\n");
  // None of these is worth a second attempt.
  std::vector<std::string> targets;
  for (const auto& request : world.host().requests()) targets.push_back(request.target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end()) << "a file was fetched twice";
}

const std::string kWrongDigest(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHostTest,
    ::testing::Values(
        HostileCase{"WrongDigest",
                    [](SystemWorld& w) { w.serveManifest(kWrongDigest + "  " + releaseAssetName + "\n"); },
                    [](SystemWorld& w) {
                      return "vantrel: checksum mismatch: expected " + kWrongDigest + ", got " +
                             sha256Hex(readFile(w.archivePath()));
                    }},
        HostileCase{"ManifestWithoutTheEntry",
                    [](SystemWorld& w) { w.serveManifest(kWrongDigest + "  vantrel-other.tar.gz\n"); },
                    [](SystemWorld&) {
                      return std::string("vantrel: checksum manifest has no entry for ") + releaseAssetName;
                    }},
        HostileCase{"RedirectToPlainHttp",
                    [](SystemWorld& w) {
                      ResponseRule rule;
                      rule.status = 302;
                      rule.location = "http://127.0.0.1:9/vantrel.tar.gz";
                      w.host().setRule(SystemWorld::releasePath(releaseAssetName), rule);
                    },
                    [](SystemWorld&) {
                      return std::string(
                          "vantrel: download failed: Get \"http://127.0.0.1:9/vantrel.tar.gz\": refusing unsafe "
                          "redirect to a non-https URL");
                    }},
        HostileCase{"EndlessBody",
                    [](SystemWorld& w) {
                      ResponseRule rule;
                      rule.endless = true;
                      w.host().setRule(SystemWorld::releasePath(releaseAssetName), rule);
                    },
                    [](SystemWorld&) {
                      return std::string(
                          "vantrel: download failed: release archive exceeds the 268435456-byte compressed safety "
                          "limit");
                    }},
        HostileCase{"ArchiveBombDeclaringSmallSizes",
                    [](SystemWorld& w) {
                      // "vantrel" declares 16 bytes but 64 MiB of zeros follow;
                      // they read as the end of the archive, never as content.
                      TarBuilder tar;
                      TarHeaderSpec header;
                      header.name = "vantrel";
                      header.size = 16;
                      tar.entry(header, std::string(64 << 20, '\0'));
                      appendReleaseTexts(tar);
                      w.serveArchive(tar.tarGz());
                    },
                    [](SystemWorld&) {
                      return std::string(
                          "vantrel: extraction failed: archive must contain exactly one of each required root file: "
                          "vantrel, LICENSE, install.sh, THIRD_PARTY_NOTICES.md");
                    }},
        HostileCase{"SymbolicLinkNamedLikeTheBinary",
                    [](SystemWorld& w) {
                      TarBuilder tar;
                      TarHeaderSpec link;
                      link.name = "vantrel";
                      link.typeFlag = '2';
                      link.linkName = "/bin/sh";
                      appendReleaseTexts(tar.entry(link));
                      w.serveArchive(tar.tarGz());
                    },
                    [](SystemWorld&) {
                      return std::string(
                          "vantrel: extraction failed: archive member is not a regular root file: \"vantrel\"");
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& instance) { return std::string(instance.param.name); });

// The one test with the real waits, and the real header limit: the first
// attempt gets no answer for 30 s, the second a body cut short, the third a
// 503. The run waits about 1 s and then 3 s, says so before each wait, and
// ends with the last attempt's error.
TEST(HostileHostTimingTest, TransientFailuresAreRetriedWithTheRealWaits) {
  SystemWorld world;
  const std::string path = SystemWorld::releasePath(releaseAssetName);
  ResponseRule silent;
  silent.silent = true;
  world.host().queueRule(path, silent);
  ResponseRule truncated;
  truncated.stopAfter = 1000;
  world.host().queueRule(path, truncated);
  ResponseRule unavailable;
  unavailable.status = 503;
  world.host().setRule(path, unavailable);
  const size_t remaining = readFile(world.archivePath()).size() - 1000;
  expectRefusedAndUnchanged(world, "vantrel: retrying in 1s: download failed: Get \"" + archiveURL() +
                                       "\": no response headers within 30s of sending the request\n"
                                       "vantrel: retrying in 3s: download failed: Get \"" +
                                       archiveURL() + "\": transfer closed with " + std::to_string(remaining) +
                                       " bytes remaining to read\n"
                                       "vantrel: download failed: HTTP 503 for " +
                                       archiveURL() + "\n");
  EXPECT_EQ(world.host().requestCount(path), 3);
  EXPECT_EQ(world.host().requestCount(SystemWorld::releasePath("checksums.txt")), 0);
}

}  // namespace
}  // namespace vantrel::testing
