// A download pipeline test: the local release host serving a release built
// from a given binary, a version directory in the test's own directory, and
// the download run with its standard streams captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "https_fixture.h"
#include "release/pipeline.h"

namespace vantrel::testing {

/// "vantrel: downloading v0.8.1 for linux/<processor>...\n".
extern const std::string kProgressLine;

class PipelineTest : public HttpsTest {
 protected:
  PipelineTest();
  /// Whatever happened, the scratch directory is gone.
  ~PipelineTest() override;

  /// Publishes a release whose binary is `binary` into `directory` (the
  /// host's release directory by default), with a manifest listing its true
  /// digest unless `manifest` is given.
  void publish(const std::string& binary, const std::optional<std::string>& manifest = std::nullopt);
  void publishInto(const std::string& directory, const std::string& binary);
  void writeManifest(const std::string& text);
  std::string archiveDigest() const;
  /// The URL paths of the two files on the host.
  std::string assetPath() const;
  std::string manifestPath() const;

  /// The local host as the release host, with `pin` as the pinned digest.
  ReleaseSource localSource(const std::string& pin = "") const;

  struct Outcome {
    std::string error;  // "" on success
    std::string err;    // what was written to standard error
  };
  /// One download from `source`; standard output must stay empty.
  Outcome downloadWith(const ReleaseSource& source);

  /// Runs the download from the local host (or `host`); its error text, ""
  /// on success. Standard error must show the progress line and nothing else.
  std::string run(const std::string& pin = "", const std::string& host = "");

  /// The paths requested, in order.
  std::vector<std::string> requested() const;

  std::string releaseDir_;
  std::string archivePath_;
  std::string dest_;
  std::optional<Error> lastError_;
};

}  // namespace vantrel::testing
