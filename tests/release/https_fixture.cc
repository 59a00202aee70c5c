#include "https_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/platform_unix.h"
#include "support/files.h"

namespace vantrel::testing {

HttpsTest::HttpsTest() : root_(dir_.at("root")), tmp_(dir_.at("tmp")) {
  ::mkdir(root_.c_str(), 0755);
  ::mkdir(tmp_.c_str(), 0700);
  host_ = std::make_unique<ReleaseHost>(ReleaseHost::Options{root_, dir_.at("certs"), 0, ""});
  for (const std::string& name : kProxyVariables) env_.unset(name);
  env_.unset("SSL_CERT_DIR");
  env_.set("SSL_CERT_FILE", host_->certificates().caFile);
  env_.set("TMPDIR", tmp_);
  // The user's own netrc file stays out of every test, and with it the
  // choice of the test that wants one.
  env_.set("NETRC", dir_.at("no-netrc"));
  env_.unset("VANTREL_OFFLINE");
}

HttpsTest::~HttpsTest() {
  limits_.reset();
  host_.reset();
}

void HttpsTest::serve(const std::string& name, const std::string& content) { writeFile(root_ + "/" + name, content); }

void HttpsTest::limitTimes(const HttpsTimeLimits& limits) {
  limits_.reset();
  limits_.emplace(httpsClientTimeLimits, limits);
}

std::vector<std::string> HttpsTest::temporaryEntries() const {
  auto names = platformReadDirNames(tmp_);
  if (!names) return {"<unreadable: " + names.error().message() + ">"};
  std::sort(names->begin(), names->end());
  return *names;
}

std::string patternBytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

}  // namespace vantrel::testing
