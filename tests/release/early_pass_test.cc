// The first pass read as the archive arrives: used only for a body that
// arrived in one piece and read to its end without doubt; set aside for a
// transfer that resumed or started again, a member that ISA-L handed over
// to zlib, and an error it found, whose message then comes from the first
// pass over the file. What a user sees is the same either way: the
// published binary, or the error of the download's usual order.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive/extract.h"
#include "archive/gzip_stream.h"
#include "core/path.h"
#include "core/trace.h"
#include "pipeline_fixture.h"
#include "release/identity.h"
#include "release/retry.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::readFile;
using testing::ResponseRule;

const std::string kUsed = "first pass: the archive's headers were read as it arrived";
const std::string kSetAside = "first pass: the reading made as the archive arrived is set aside (";
const std::string kBroken = "an attempt of the archive's transfer or a write of it broke off";

class EarlyPassTest : public testing::PipelineTest {
 public:
  EarlyPassTest()
      : trace_(detail::traceSetting, 1), sleep_(releaseRetrySleep, std::function<void(int64_t)>([](int64_t) {})) {}

  /// The release of the stand-in tool.
  void publishStandIn() { publish(readFile(VANTREL_TEST_STANDIN)); }

  /// The archive as it is in the release directory, with ranges served
  /// under `etag` and the first request cut at two fifths.
  void serveCut(const std::string& etag) {
    ResponseRule rule;
    rule.etag = etag;
    rule.ranges = true;
    host_->setRule(assetPath(), rule);
    rule.cutAt = static_cast<int64_t>(readFile(archivePath_).size()) * 2 / 5;
    host_->queueRule(assetPath(), rule);
  }

  /// Publishes `archive` as the release's, listed with its true digest.
  void publishArchive(const std::string& archive) {
    testing::writeFile(archivePath_, archive);
    writeManifest(archiveDigest() + "  " + testing::kAsset + "\n");
  }

  /// What extraction of the published archive says when it runs on the
  /// file alone, as it does without a first pass read on the way in.
  std::string errorOfTheFile() {
    testing::ScopedTempDir scratch;
    auto extracted =
        extractTarGz(archivePath_, scratch.path(), archiveNamesForOS(operatingSystemWord, binaryName), {binaryName});
    return extracted ? "" : "extraction failed: " + extracted.error().message();
  }

 private:
  testing::ScopedHook<int> trace_;
  testing::ScopedHook<std::function<void(int64_t)>> sleep_;
};

// The whole release as one member but for its end marker, which a second
// member holds, the first member's CRC-32 damaged: ISA-L meets the damage
// only when the first pass crosses into the end marker, and hands the
// member over to zlib.
std::string archiveWithADamagedFirstMember() {
  std::string first = testing::gzipCompress(testing::releaseTar(readFile(VANTREL_TEST_STANDIN)).tar(false));
  first[first.size() - 8] ^= 0x01;
  return first + testing::gzipCompress(std::string(1024, '\0'));
}

std::string archiveWithALink() {
  testing::TarBuilder tar = testing::releaseTar(readFile(VANTREL_TEST_STANDIN));
  tar.entry({.name = "link", .typeFlag = '2'});
  return tar.tarGz();
}

struct EarlyPassCase {
  const char* name;
  std::function<void(EarlyPassTest&)> arrange;
  std::string why;  // "" when the reading made on the way in is used
  bool published;
};

void PrintTo(const EarlyPassCase& c, std::ostream* os) { *os << c.name; }

class EarlyPassCasesTest : public EarlyPassTest, public ::testing::WithParamInterface<EarlyPassCase> {};

TEST_P(EarlyPassCasesTest, GivesWhatTheFirstPassOverTheFileGives) {
  const EarlyPassCase& c = GetParam();
  if (std::string(c.name) == "AMemberHandedOverToZlib" && !isalInflateAvailable()) {
    GTEST_SKIP() << "ISA-L cannot be loaded here, so no member is handed over to zlib";
  }
  c.arrange(*this);
  const std::string expected = errorOfTheFile();
  const Outcome outcome = downloadWith(localSource());
  EXPECT_EQ(outcome.error, expected);
  if (c.why.empty()) {
    EXPECT_NE(outcome.err.find(kUsed), std::string::npos) << outcome.err;
  } else {
    EXPECT_NE(outcome.err.find(kSetAside + c.why), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(testing::pathExists(dest_), c.published);
  if (c.published) {
    EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN));
  } else {
    EXPECT_FALSE(testing::pathExists(dirName(dest_)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyPassCasesTest,
    ::testing::Values(EarlyPassCase{"InOnePiece", [](EarlyPassTest& fixture) { fixture.publishStandIn(); }, "", true},
                      EarlyPassCase{"ResumedAfterABreak",
                                    [](EarlyPassTest& fixture) {
                                      fixture.publishStandIn();
                                      fixture.serveCut("\"v1\"");
                                    },
                                    kBroken, true},
                      EarlyPassCase{"StartedAgainAfterABreak",
                                    [](EarlyPassTest& fixture) {
                                      fixture.publishStandIn();
                                      fixture.serveCut("");
                                    },
                                    kBroken, true},
                      EarlyPassCase{
                          "AMemberHandedOverToZlib",
                          [](EarlyPassTest& fixture) { fixture.publishArchive(archiveWithADamagedFirstMember()); },
                          "ISA-L handed a member over to zlib", false},
                      EarlyPassCase{"ALayoutErrorFoundOnTheWayIn",
                                    [](EarlyPassTest& fixture) { fixture.publishArchive(archiveWithALink()); },
                                    "it found an error: archive member is not a regular root file", false}),
    [](const ::testing::TestParamInfo<EarlyPassCase>& param) { return std::string(param.param.name); });

// The reading on the way in finds the layout error before the digest is
// taken, but the mismatch is what the download reports.
TEST_F(EarlyPassTest, AMismatchOutranksALayoutErrorFoundOnTheWayIn) {
  publishArchive(archiveWithALink());
  const std::string actual = archiveDigest();
  const std::string wrong(64, '0');
  writeManifest(wrong + "  " + testing::kAsset + "\n");
  const Outcome outcome = downloadWith(localSource());
  EXPECT_EQ(outcome.error, "checksum mismatch: expected " + wrong + ", got " + actual);
  EXPECT_FALSE(testing::pathExists(dirName(dest_)));
}

}  // namespace
}  // namespace vantrel
