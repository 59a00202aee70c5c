#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/trace.h"
#include "https_fixture.h"
#include "release/http_get.h"
#include "release/proxy_route.h"
#include "release/retry.h"
#include "support/files.h"
#include "support/https/connect_proxy.h"
#include "support/https/nghttpd.h"
#include "support/https/tcp_server.h"
#include "support/scoped_hook.h"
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

// The launcher's reading of the exception list, which tells the trace and
// a failure's cause which way a request went, against libcurl's own: the
// proxy sees a tunnel exactly when the reading says the host is not
// excepted. Only names and addresses that reach this machine are asked for.
TEST_F(ProxyTest, TheExceptionListIsReadAsLibcurlReadsIt) {
  env_.set("HTTPS_PROXY", proxy_.url());
  const std::string port = std::to_string(host_->port());
  const struct {
    const char* host;
    const char* noProxy;
  } cases[] = {
      {"localhost", "localhost"},
      {"localhost", "LocalHost"},
      {"localhost", ".localhost"},
      {"localhost", "localhost."},
      {"localhost", "calhost"},
      {"localhost", "host.localhost"},
      {"localhost", "example.invalid localhost"},
      {"localhost", " ,, localhost ,"},
      {"localhost", "example.invalid"},
      {"localhost", "*"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.0/8"},
      {"127.0.0.1", "127.0.0.0/24"},
      {"127.0.0.1", "127.0.1.0/24"},
      {"127.0.0.1", "127.0.0.2"},
      {"127.0.0.1", "0.0.0.1"},
      {"127.0.0.1", "10.0.0.0/8,127.0.0.1/32"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnvironment env;
    env.set("NO_PROXY", c.noProxy);
    const int before = proxy_.tunnelCount();
    // Direct to "localhost" the name may not fit the certificate: whether
    // the transfer succeeds says nothing here.
    (void)fetch("https://" + std::string(c.host) + ":" + port + "/asset");
    EXPECT_EQ(proxy_.tunnelCount() == before, noProxyMatches(c.host, c.noProxy))
        << c.host << " with NO_PROXY \"" << c.noProxy << "\"";
  }
}

// The way each request went, as its trace line says it. The host is
// nghttpd, which keeps its HTTP/2 connections open: each case fetches as
// often as it lists routes, and every request after the first goes over the
// connection, or through the tunnel, that the first one made.
TEST_F(ProxyTest, EachRequestsTraceLineSaysTheWayItWent) {
  if (!testing::Nghttpd::installed()) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
  testing::Nghttpd server(root_, &host_->certificates());
  testing::ConnectProxy proxy(server.port());
  const std::string asset = "https://127.0.0.1:" + std::to_string(server.port()) + "/asset";
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  const std::string via = proxy.url() + " (HTTPS_PROXY)";
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string target;
    std::vector<std::string> routes;  // of each request, in order
  } cases[] = {
      // The release host closes every connection after its response.
      {"no proxy", {}, url("/asset"), {" direct (HTTPS_PROXY and https_proxy unset): "}},
      {"through the proxy",
       {{"HTTPS_PROXY", proxy.url()}},
       asset,
       {" through proxy " + via + ", new tunnel (CONNECT 200): ", " through proxy " + via + ", reused tunnel: ",
        " through proxy " + via + ", reused tunnel: "}},
      {"excepted from the proxy",
       {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}},
       asset,
       {" direct (host in no_proxy 127.0.0.1): ", " direct (host in no_proxy 127.0.0.1), reused connection: "}},
      {"a proxy not reached",
       {{"HTTPS_PROXY", "http://" + closed}},
       asset,
       {" proxy http://" + closed + " (HTTPS_PROXY) not reached: "}},
      {"an excepted host not reached",
       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}},
       "https://" + closed + "/asset",
       {" direct (host in NO_PROXY 127.0.0.1) not reached: "}},
  };
  const testing::ScopedHook trace(detail::traceSetting, 1);
  for (const Case& c : cases) {
    testing::ScopedEnvironment env;
    for (const auto& [name, value] : c.settings) env.set(name, value);
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.routes.size(); ++i) (void)fetch(c.target);
    std::vector<std::string> requests;
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("vantrel: debug: GET ")) requests.push_back(line);
    }
    ASSERT_EQ(requests.size(), c.routes.size()) << c.name;
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].starts_with("vantrel: debug: GET " + maskURL(c.target) + c.routes[i]))
          << c.name << ": " << requests[i];
    }
  }
  // One tunnel carried the three requests through the proxy.
  EXPECT_EQ(proxy.tunnelCount(), 1);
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
  EXPECT_TRUE(error.starts_with("Get \"" + url("/asset") + "\": proxyconnect http://***@127.0.0.1:" + port +
                                " (HTTPS_PROXY): "))
      << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel
