// What a failed request says about its cause: that no proxy is set, which
// proxy was in the way, or which certificates were trusted; and proxy
// values that cannot work, refused before any request, password hidden.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "https_fixture.h"
#include "release/curl_api.h"
#include "release/http_get.h"
#include "support/files.h"
#include "support/https/certificates.h"
#include "support/https/tcp_server.h"
#include "support/isolated_child.h"

namespace vantrel {
namespace {

class FailureCauseTest : public testing::HttpsTest {
 protected:
  FailureCauseTest() { serve("asset", "content"); }

  std::string fetch(const std::string& target) {
    auto result = httpGetWithLimit(target, dir_.at("dest"), 100);
    return result ? "" : result.error().message();
  }
};

TEST_F(FailureCauseTest, EachCauseNamesWhatTheReaderCanChange) {
  // A proxy that takes the connection and never answers.
  testing::TcpServer stalled(0, [](int fd) {
    char ignored[512];
    while (::read(fd, ignored, sizeof ignored) > 0) {
    }
  });
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  const std::string stalledProxy = "http://anna:s3cret@127.0.0.1:" + std::to_string(stalled.port());
  const std::string otherAuthority = testing::ensureTestCertificates(dir_.at("other")).caFile;
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string target;
    std::string cause;  // what the message ends with
    // Short only where the limit is what ends the request: a handshake
    // that is slow (under emulation, on a busy machine) must not end the
    // others before their cause shows.
    int64_t connectMs = 30000;
  } cases[] = {
      {"closed port, no proxy", {}, "https://" + closed + "/asset", "(no proxy is set; without a route to it, "},
      {"closed port excepted from the proxy",
       {{"HTTPS_PROXY", stalledProxy}, {"no_proxy", "127.0.0.1"}},
       "https://" + closed + "/asset",
       "(reached directly: no_proxy lists the host; without a route to it, "},
      {"closed proxy port",
       {{"HTTPS_PROXY", "http://anna:s3cret@" + closed}},
       url("/asset"),
       "\": proxyconnect http://***@" + closed + " (HTTPS_PROXY): "},
      {"stalled proxy",
       {{"HTTPS_PROXY", stalledProxy}},
       url("/asset"),
       ": proxyconnect http://***@127.0.0.1:" + std::to_string(stalled.port()) +
           " (HTTPS_PROXY): connection not established within 300ms",
       300},
      {"untrusted private authority",
       {{"SSL_CERT_FILE", otherAuthority}},
       url("/asset"),
       "(trusted certificates: SSL_CERT_FILE " + otherAuthority + ")"},
  };
  for (const Case& c : cases) {
    limitTimes({.connectMs = c.connectMs, .responseHeaderMs = 30000, .requestMs = 60000, .expectContinueMs = 1000});
    testing::ScopedEnvironment env;
    for (const auto& [name, value] : c.settings) env.set(name, value);
    const std::string message = fetch(c.target);
    EXPECT_NE(message.find(c.cause), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << c.name << ": " << message;
  }
  stalled.stop();
}

// A name that cannot be resolved, in a child whose resolver asks a loopback
// address where no name server answers: nothing leaves this machine.
TEST_F(FailureCauseTest, AnUnknownNameSaysThatNoProxyIsSet) {
  ASSERT_TRUE(curlApi()) << "libcurl is loaded before the child starts";
  const std::string resolver = dir_.at("resolv.conf");
  testing::writeFile(resolver, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", 0644);
  const auto run = testing::runIsolated(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          return "no mount namespace with a resolver of its own (needs CAP_SYS_ADMIN)";
        }
        return "";
      },
      [&] { return fetch("https://vantrel-test.invalid/asset"); });
  if (!run.ran) GTEST_SKIP() << run.reason;
  const std::string& answer = run.answer;
  EXPECT_EQ(answer,
            "Get \"https://vantrel-test.invalid/asset\": could not resolve host: vantrel-test.invalid (no "
            "proxy is set; without a route to it, set VANTREL_RELEASE_MIRROR to a mirror, or VANTREL_OFFLINE=1 "
            "with VANTREL_RELEASE_MIRROR naming a directory that holds the release)");
}

TEST_F(FailureCauseTest, AnUnusableProxyValueIsRefusedWithItsVariable) {
  const struct {
    const char* variable;
    const char* value;
    const char* message;
  } cases[] = {
      {"HTTPS_PROXY", "garbage:::", "invalid HTTPS_PROXY: the port is not a number from 1 to 65535: \"garbage:::\""},
      {"HTTPS_PROXY", "proxy.example:0",
       "invalid HTTPS_PROXY: the port is not a number from 1 to 65535: \"proxy.example:0\""},
      {"https_proxy", "http://:3128", "invalid https_proxy: no host: \"http://:3128\""},
      {"HTTPS_PROXY", "ftp://anna:s3cret@proxy.example:21",
       "invalid HTTPS_PROXY: unsupported proxy scheme \"ftp\": \"ftp://***@proxy.example:21\""},
      {"HTTPS_PROXY", "http://anna:s3cret@proxy.example:3128", ""},
      {"HTTPS_PROXY", "proxy.example:3128", ""},
      {"HTTPS_PROXY", "socks5h://proxy.example", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnvironment env;
    env.set(c.variable, c.value);
    auto checked = validateProxySetting();
    EXPECT_EQ(checked ? "" : checked.error().message(), c.message) << c.value;
  }
}

}  // namespace
}  // namespace vantrel
