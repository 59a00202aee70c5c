/*
 * Runs the whole release download against a local HTTPS host and checks what it leaves behind. A
 * typical test publishes an archive and manifest, damages one part or the surroundings, then calls
 * run() and compares the error text. The requests seen by the host show how far the download came,
 * and the absence of the version directory shows that nothing was published. Since publish()
 * writes a matching pair, a test that changes the archive must write the manifest again to get
 * past the digest check.
 */
#include "release/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/path.h"
#include "core/platform_unix.h"
#include "pipeline_fixture.h"
#include "release/identity.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/https/connect_proxy.h"
#include "vantrel/build_config.h"

namespace vantrel {
namespace {

using testing::kAsset;
using testing::kReleasePath;

using testing::pathExists;
using testing::PipelineTest;
using testing::readFile;

TEST_F(PipelineTest, PublishesTheReleasesRuntimeSet) {
  const std::string binary = readFile(VANTREL_TEST_STANDIN);
  publish(binary);
  ASSERT_EQ(run(), "");
  EXPECT_EQ(readFile(dest_), binary);
  EXPECT_EQ(testing::fileMode(dest_), 0755u);
  EXPECT_EQ(testing::fileMode(dirName(dest_)), 0755u);
  // The archive is transferred before the manifest is asked for.
  EXPECT_EQ(requested(), (std::vector<std::string>{assetPath(), manifestPath()}));
  // Lists the directory itself, because comparing the binary alone would not show extra files
  // published beside it.
  auto names = platformReadDirNames(dirName(dest_));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::count(names->begin(), names->end(), "vantrel"), 1);
  EXPECT_EQ(std::count(names->begin(), names->end(), "LICENSE"), 0) << "only the runtime set is published";

  // A second download over a set in place succeeds too.
  ASSERT_EQ(run(), "");
  EXPECT_EQ(readFile(dest_), binary);
}

// The candidate is executed before it is published, and this one writes output when run. None of
// it may reach the streams of the download.
TEST_F(PipelineTest, CandidateOutputIsNotShown) {
  publish(readFile(VANTREL_TEST_STANDIN_NOISY));
  EXPECT_EQ(run(), "");  // run() checks both streams
}

// The archive is removed after publishing, so the manifest is still there to be fetched; the
// request list proves that it was not asked for.
TEST_F(PipelineTest, TransferFailuresAreWrapped) {
  publish(readFile(VANTREL_TEST_STANDIN));
  ::unlink(archivePath_.c_str());
  EXPECT_EQ(run(), "download failed: HTTP 404 for " + url(assetPath()));
  EXPECT_EQ(requested(), std::vector<std::string>{assetPath()}) << "no manifest without an archive";
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

TEST_F(PipelineTest, ManifestFailuresComeAfterTheArchive) {
  publish(readFile(VANTREL_TEST_STANDIN));
  ::unlink((releaseDir_ + "checksums.txt").c_str());
  EXPECT_EQ(run(), "checksum manifest unavailable: HTTP 404 for " + url(manifestPath()));
  EXPECT_EQ(requested(), (std::vector<std::string>{assetPath(), manifestPath()}));

  // 64 characters is the right length for a SHA-256 digest in hex, but "q" is no hex digit. The
  // line is for another file, so one malformed entry spoils the manifest even when it is not the
  // entry needed.
  writeManifest(std::string(64, 'q') + " other.tar.gz\n");
  EXPECT_EQ(run(),
            "checksum manifest unavailable: invalid SHA-256 checksum for other.tar.gz: invalid hex byte "
            "\"q\" at offset 0");
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

TEST_F(PipelineTest, TheManifestMustListTheAsset) {
  publish(readFile(VANTREL_TEST_STANDIN));
  // The digest is the right one under another name: entries are found by file name, not by digest.
  writeManifest(archiveDigest() + "  vantrel-linux-other-portable.tar.gz\n");
  EXPECT_EQ(run(), "checksum manifest has no entry for " + kAsset);
  EXPECT_EQ(requested(), (std::vector<std::string>{assetPath(), manifestPath()}));
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

TEST_F(PipelineTest, ADigestMismatchIsReportedWithoutPrefix) {
  publish(readFile(VANTREL_TEST_STANDIN));
  const std::string actual = archiveDigest();
  // All zeros is well-formed hex, so the manifest parses and the failure comes from comparing
  // digests.
  const std::string wrong(64, '0');
  writeManifest(wrong + "  " + kAsset + "\n");
  EXPECT_EQ(run(), "checksum mismatch: expected " + wrong + ", got " + actual);
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

TEST_F(PipelineTest, ThePinnedDigestMustMatchTheManifest) {
  publish(readFile(VANTREL_TEST_STANDIN));
  const std::string actual = archiveDigest();
  // The upper-case form is used as the pin at the end, where it must match the lower-case
  // manifest: the comparison ignores letter case.
  std::string upper = actual;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string mismatch = "checksum manifest entry for " + kAsset + " does not match the pinned digest";

  // The host serves a consistent pair that the build did not pin.
  EXPECT_EQ(run(std::string(64, 'e')), mismatch);
  // The build pinned the real archive, but the manifest says otherwise:
  // refused before the archive is checked.
  writeManifest(std::string(64, '0') + "  " + kAsset + "\n");
  // Archive and manifest disagree here as well, which alone would give "checksum mismatch";
  // getting the pin's message instead shows which check runs first.
  EXPECT_EQ(run(actual), mismatch);
  EXPECT_FALSE(pathExists(dirName(dest_)));

  writeManifest(actual + "  " + kAsset + "\n");
  EXPECT_EQ(run(upper), "");
  EXPECT_TRUE(pathExists(dest_));
}

TEST_F(PipelineTest, AnArchiveWithOtherRootFilesFailsAtExtraction) {
  testing::TarBuilder extra = testing::releaseTar(readFile(VANTREL_TEST_STANDIN));
  extra.file("README", "extra root file\n");
  extra.writeTarGz(archivePath_);
  // Written after the archive has been replaced, so that its digest is true and the download gets
  // as far as extraction.
  writeManifest(archiveDigest() + "  " + kAsset + "\n");
  const std::string error = run();
  EXPECT_TRUE(error.starts_with("extraction failed: ")) << error;
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

TEST_F(PipelineTest, ACandidateThatFailsIsNotPublished) {
  publish(readFile(VANTREL_TEST_STANDIN_EXIT1));
  EXPECT_EQ(run(), "downloaded binary failed to run: exit status 1");
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

// The one real run of the 15 s candidate deadline.
TEST_F(PipelineTest, ACandidateThatHangsIsKilledAfterFifteenSeconds) {
  publish(readFile(VANTREL_TEST_STANDIN_SLEEPY));
  const std::string error = run();
  EXPECT_TRUE(error.starts_with("downloaded binary verification timed out: ")) << error;
  EXPECT_FALSE(pathExists(dirName(dest_)));
}

TEST_F(PipelineTest, AVersionDirectoryThatCannotBeCreated) {
  publish(readFile(VANTREL_TEST_STANDIN));
  // A regular file stands where a parent directory is needed, so creating the version directory
  // below it fails with ENOTDIR, for root too.
  testing::writeFile(dir_.at("blocked"), "a file where the cache should be");
  dest_ = dir_.at("blocked/0.8.1/vantrel");
  const std::string error = run();
  EXPECT_TRUE(error.starts_with("could not create cache dir: ")) << error;
  ASSERT_TRUE(lastError_.has_value());
  // The error code must survive the added prefix, so that callers can still tell the cause.
  EXPECT_TRUE(lastError_->is(ENOTDIR)) << error;
}

TEST_F(PipelineTest, AScratchDirectoryThatCannotBeCreated) {
  publish(readFile(VANTREL_TEST_STANDIN));
  env_.set("TMPDIR", dir_.at("no-such-tmp"));
  const std::string error = run();
  EXPECT_TRUE(error.starts_with("mkdir " + dir_.at("no-such-tmp") + "/zelk-install-")) << error;
  EXPECT_TRUE(error.ends_with(": No such file or directory")) << error;
  EXPECT_TRUE(lastError_->is(ENOENT));
  // The scratch directory is made before the first request, so a failure there costs no transfer.
  EXPECT_EQ(host_->totalRequests(), 0);
}

// The launcher built for the real release host, behind a proxy: the proxy
// forwards its tunnels to the local host.
TEST_F(PipelineTest, ThroughAnHTTPSProxy) {
  testing::ConnectProxy proxy(host_->port());
  env_.set("HTTPS_PROXY", proxy.url());
  const std::string binary = readFile(VANTREL_TEST_STANDIN);
  publish(binary);
  std::string hostName = build::kReleaseHost;
  // Cuts a port off the configured host, if there is one: "example.com:8443" becomes
  // "example.com". The proxy targets below are compared with ":443" added.
  if (const size_t colon = hostName.rfind(':'); colon != std::string::npos) hostName.resize(colon);
  ASSERT_EQ(run("", hostName), "");
  EXPECT_EQ(readFile(dest_), binary);
  // Without at least one tunnel the loop below would have nothing to compare and would pass even
  // if the proxy had been bypassed.
  ASSERT_GE(proxy.tunnelCount(), 1);
  for (const std::string& target : proxy.connectTargets()) EXPECT_EQ(target, hostName + ":443");
  EXPECT_EQ(requested(), (std::vector<std::string>{assetPath(), manifestPath()}));
}

TEST(ReleaseIdentityTest, NamesAndURLsAreTheHostsOwn) {
  EXPECT_EQ(releaseAssetName(), kAsset);
  EXPECT_EQ(releaseDownloadPath(), kReleasePath);
  // A port given with the host stays in the URL.
  EXPECT_EQ(releaseURL("example.com:8443", "checksums.txt"),
            "https://example.com:8443/Brevicor/vantrel/releases/download/v0.8.1/checksums.txt");
}

}  // namespace
}  // namespace vantrel
