// A test with its own local release host, certificate authority, temporary
// directory and a clean network environment: no proxy variables, SSL_CERT_FILE
// naming the host's authority, TMPDIR private to the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "release/https_client.h"
#include "support/environment.h"
#include "support/https/release_host.h"
#include "support/scoped_hook.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

/// Every variable through which a proxy could be chosen.
// The release's names as the host serves them, spelt out here rather than
// taken from the library, so that a wrong name there fails the tests.
inline const std::string kAsset = "vantrel-linux-" VANTREL_TEST_PROCESSOR_WORD "-portable.tar.gz";
inline const std::string kReleasePath = "/Brevicor/vantrel/releases/download/v0.8.1/";

inline const std::vector<std::string> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy",
                                                         "ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy"};

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest();
  ~HttpsTest() override;

  /// root/`name` holding `content`; served at "/`name`".
  void serve(const std::string& name, const std::string& content);
  std::string url(const std::string& path) const { return host_->url(path); }
  /// Shortens the client's time limits for the rest of the test.
  void limitTimes(const HttpsTimeLimits& limits);
  /// Names in the private TMPDIR.
  std::vector<std::string> temporaryEntries() const;

  ScopedTempDir dir_;
  std::string root_;
  std::string tmp_;
  ScopedEnvironment env_;
  std::unique_ptr<ReleaseHost> host_;
  std::optional<ScopedHook<HttpsTimeLimits>> limits_;
};

/// `count` bytes of a repeating pattern.
std::string patternBytes(size_t count);

}  // namespace vantrel::testing
