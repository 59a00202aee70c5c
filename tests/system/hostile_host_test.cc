// Release hosts that misbehave: every case ends with one exact error line and
// status 1, leaves the package cache as it was and the temporary directory empty.
#include <gtest/gtest.h>

#include <functional>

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

void expectRefusedAndUnchanged(SystemWorld& world, const std::string& expected) {
  // A cached binary that fails its check makes every launch download.
  world.seedCache(VANTREL_TEST_STANDIN_EXIT1);
  const std::string before = treeListing(world.dir().at("cache"));
  const auto run = world.launch({"run"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n" + expected + "\n");
  EXPECT_EQ(treeListing(world.dir().at("cache")), before);
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHostTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHostTest, FailsWithOneLineAndChangesNothing) {
  SystemWorld world;
  GetParam().arrange(world);
  expectRefusedAndUnchanged(world, GetParam().expectedLine(world));
}

const std::string kWrongDigest(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHostTest,
    ::testing::Values(
        HostileCase{"TruncatedArchive",
                    [](SystemWorld& w) {
                      ResponseRule rule;
                      rule.stopAfter = 1000;
                      w.host().setRule(SystemWorld::releasePath(releaseAssetName), rule);
                    },
                    [](SystemWorld& w) {
                      const size_t remaining = readFile(w.archivePath()).size() - 1000;
                      return "vantrel: download failed: Get \"" + archiveURL() + "\": transfer closed with " +
                             std::to_string(remaining) + " bytes remaining to read";
                    }},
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
                          "redirect: refusing non-https URL: http://127.0.0.1:9/vantrel.tar.gz");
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
                      return std::string("vantrel: extraction failed: archive member is not a regular root file: \"vantrel\"");
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& instance) { return std::string(instance.param.name); });

// The header wait is real here: the host reads the request and never answers.
TEST(HostileHostTimingTest, ResponseHeadersThatNeverArriveFailAfterThirtySeconds) {
  SystemWorld world;
  ResponseRule rule;
  rule.silent = true;
  world.host().setRule(SystemWorld::releasePath(releaseAssetName), rule);
  expectRefusedAndUnchanged(world, "vantrel: download failed: Get \"" + archiveURL() +
                                       "\": no response headers within 30s of sending the request");
}

}  // namespace
}  // namespace vantrel::testing
