#include <gtest/gtest.h>

#include <string>

#include "https_fixture.h"
#include "release/http_get.h"
#include "release/retry.h"
#include "support/files.h"
#include "support/https/connect_proxy.h"
#include "support/https/tcp_server.h"
#include "vantrel/build_config.h"

namespace vantrel {
namespace {

// The build's release host without its port: the proxy forwards a tunnel to
// it to the local host, so nothing leaves this machine.
std::string releaseHostName() {
  std::string host = build::kReleaseHost;
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

class ProxyTest : public testing::HttpsTest {
 protected:
  ProxyTest() : proxy_(host_->port()) { serve("asset", "content"); }

  std::string fetch(const std::string& target) {
    auto result = httpGetWithLimit(target, dir_.at("dest"), 100);
    return result ? "" : result.error().message();
  }

  testing::ConnectProxy proxy_;
};

TEST_F(ProxyTest, HTTPSProxyCarriesTheRequestThroughATunnel) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    testing::ScopedEnvironment env;
    env.set(variable, proxy_.url());
    ASSERT_EQ(fetch("https://" + releaseHostName() + "/asset"), "") << variable;
    EXPECT_EQ(testing::readFile(dir_.at("dest")), "content");
  }
  EXPECT_EQ(proxy_.connectTargets(),
            (std::vector<std::string>{releaseHostName() + ":443", releaseHostName() + ":443"}));
}

TEST_F(ProxyTest, NoProxyListsHostsReachedDirectly) {
  env_.set("HTTPS_PROXY", proxy_.url());
  ASSERT_EQ(fetch(url("/asset")), "");
  EXPECT_EQ(proxy_.connectTargets(), std::vector<std::string>{host_->hostAndPort()});
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    testing::ScopedEnvironment env;
    env.set(variable, "example.invalid,127.0.0.1");
    ASSERT_EQ(fetch(url("/asset")), "") << variable;
  }
  EXPECT_EQ(proxy_.tunnelCount(), 1);
}

TEST_F(ProxyTest, OtherProxyVariablesAreIgnored) {
  for (const char* variable : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) env_.set(variable, proxy_.url());
  ASSERT_EQ(fetch(url("/asset")), "");
  EXPECT_EQ(proxy_.tunnelCount(), 0);
}

// A tunnel that the proxy closes as soon as it has said yes: the TLS
// handshake then meets a closed connection, which the next attempt may not.
TEST_F(ProxyTest, ATunnelClosedRightAfterItsEstablishmentIsTransient) {
  env_.set("HTTPS_PROXY", proxy_.url());
  proxy_.closeTunnelsOnceEstablished(1);
  FetchReport report;
  auto first = httpGetWithLimit(url("/asset"), dir_.at("dest"), 100, &report);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(transientReason(report), "tunnel closed");
  ASSERT_EQ(fetch(url("/asset")), "");
  EXPECT_EQ(proxy_.tunnelCount(), 2);
}

TEST_F(ProxyTest, AProxyPasswordIsMaskedInMessages) {
  int closedPort = 0;
  {
    testing::TcpServer closed(0, [](int) {});
    closedPort = closed.port();
  }
  const std::string port = std::to_string(closedPort);
  env_.set("HTTPS_PROXY", "http://anna:s3cret@127.0.0.1:" + port);
  const std::string error = fetch(url("/asset"));
  EXPECT_TRUE(error.starts_with("Get \"" + url("/asset") + "\": proxyconnect http://***@127.0.0.1:" + port + ": "))
      << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel
