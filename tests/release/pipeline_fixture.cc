/*
 * Lays out a release on disk as the local host serves it, runs downloads against it and turns each
 * result into plain strings. A test publishes first, then calls run() or downloadWith(), and may
 * afterwards look at dest_, lastError_ and requested(). The archive has to be in place before its
 * manifest is written, because the default digest is taken from the file on disk.
 */
#include "pipeline_fixture.h"

#include "core/platform_unix.h"
#include "release/identity.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "vantrel/build_config.h"

namespace vantrel::testing {

const std::string kProgressLine =
    std::string("vantrel: downloading v0.8.1 for linux/") + build::kProcessorWord + "...\n";

// kReleasePath ends in a slash, so the asset name can be appended to releaseDir_ directly. dest_
// is only a path here: its directory is left for the download to create, which lets tests take its
// absence as proof that nothing was published.
PipelineTest::PipelineTest()
    : releaseDir_(root_ + kReleasePath), archivePath_(releaseDir_ + kAsset), dest_(dir_.at("cache/0.8.1/vantrel")) {
  EXPECT_TRUE(platformMkdirAll(releaseDir_, 0755).has_value());
}

PipelineTest::~PipelineTest() {
  // A test may leave no tmp_ behind, and then there is nothing to list.
  if (pathExists(tmp_)) {
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
  }
}

void PipelineTest::publish(const std::string& binary, const std::optional<std::string>& manifest) {
  releaseTar(binary).writeTarGz(archivePath_);
  writeManifest(manifest.value_or(archiveDigest() + "  " + kAsset + "\n"));
}

void PipelineTest::publishInto(const std::string& directory, const std::string& binary) {
  EXPECT_TRUE(platformMkdirAll(directory, 0755).has_value());
  const std::string archive = releaseTar(binary).tarGz();
  writeFile(directory + "/" + kAsset, archive);
  writeFile(directory + "/checksums.txt", sha256Hex(archive) + "  " + kAsset + "\n");
}

void PipelineTest::writeManifest(const std::string& text) { writeFile(releaseDir_ + "checksums.txt", text); }

std::string PipelineTest::archiveDigest() const { return sha256Hex(readFile(archivePath_)); }

std::string PipelineTest::assetPath() const { return kReleasePath + kAsset; }

std::string PipelineTest::manifestPath() const { return kReleasePath + "checksums.txt"; }

ReleaseSource PipelineTest::localSource(const std::string& pin) const { return {host_->hostAndPort(), pin, {}}; }

// Both captures have to be ended whatever the result, or the output of later code would be
// swallowed. lastError_ is cleared on each call, so it describes the latest download only.
PipelineTest::Outcome PipelineTest::downloadWith(const ReleaseSource& source) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = downloadFrom(dest_, source);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  Outcome outcome{"", ::testing::internal::GetCapturedStderr()};
  lastError_.reset();
  if (!result) {
    lastError_ = result.error();
    outcome.error = result.error().message();
  }
  return outcome;
}

std::string PipelineTest::run(const std::string& pin, const std::string& host) {
  ReleaseSource source = localSource(pin);
  // Only the host is replaced; the pin stays as localSource() set it.
  if (!host.empty()) source.host = host;
  const Outcome outcome = downloadWith(source);
  EXPECT_EQ(outcome.err, kProgressLine);
  return outcome.error;
}

std::vector<std::string> PipelineTest::requested() const {
  std::vector<std::string> targets;
  for (const auto& request : host_->requests()) targets.push_back(request.target);
  return targets;
}

}  // namespace vantrel::testing
