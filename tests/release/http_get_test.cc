#include "release/http_get.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "https_fixture.h"
#include "release/https_client.h"
#include "support/files.h"
#include "support/https/tcp_server.h"
#include "support/processes.h"

namespace vantrel {
namespace {

using testing::pathExists;
using testing::patternBytes;
using testing::readFile;
using testing::ResponseRule;

class HttpGetTest : public testing::HttpsTest {
 protected:
  std::string dest() const { return dir_.at("dest"); }

  // Runs the download and returns its error text ("" on success).
  std::string fetch(const std::string& target, int64_t limit) {
    auto result = httpGetWithLimit(target, dest(), limit);
    return result ? "" : result.error().message();
  }
};

TEST_F(HttpGetTest, StoresTheBodyWithPermissionsFilteredByTheUmask) {
  const std::string body = patternBytes(300000);
  serve("asset", body);
  testing::writeFile(dest(), std::string(400000, 'o'), 0600);  // truncated, keeps its mode
  ASSERT_EQ(fetch(url("/asset"), 1 << 20), "");
  EXPECT_EQ(readFile(dest()), body);

  ::unlink(dest().c_str());
  const mode_t previous = ::umask(027);
  ASSERT_EQ(fetch(url("/asset"), 1 << 20), "");
  ::umask(previous);
  EXPECT_EQ(testing::fileMode(dest()), 0640u);
}

TEST_F(HttpGetTest, AcceptsACapitalScheme) {
  serve("asset", "content");
  ASSERT_EQ(fetch("HTTPS://" + host_->hostAndPort() + "/asset", 100), "");
  EXPECT_EQ(readFile(dest()), "content");
}

TEST_F(HttpGetTest, SendsNoRequestHeaderOfItsOwnAndKeepsNoCookies) {
  serve("asset", "content");
  ResponseRule cookie;
  cookie.status = 302;
  cookie.location = "/asset";
  cookie.headers = {"Set-Cookie: session=abc; Path=/"};
  host_->setRule("/start", cookie);
  ASSERT_EQ(fetch(url("/start"), 100), "");
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    for (const std::string& header : request.headers) {
      const std::string name = header.substr(0, header.find(':'));
      EXPECT_TRUE(name == "Host" || name == "Accept") << header;
    }
  }
  EXPECT_EQ(requests[1].target, "/asset");
}

TEST_F(HttpGetTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  serve("asset", "content");
  host_->setRedirectChain("/five", 5, url("/asset"));
  ASSERT_EQ(fetch(url("/five"), 100), "");
  EXPECT_EQ(readFile(dest()), "content");
  EXPECT_EQ(host_->totalRequests(), 6);

  ::unlink(dest().c_str());
  host_->setRedirectChain("/six", 6, url("/asset"));
  auto result = httpGetWithLimit(url("/six"), dest(), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Get \"" + url("/asset") + "\": too many redirects");
  EXPECT_EQ(host_->requestCount("/asset"), 1) << "only the first fetch reached the asset";
  EXPECT_EQ(host_->totalRequests(), 12);
  EXPECT_FALSE(pathExists(dest()));
}

TEST_F(HttpGetTest, RelativeAndPermanentRedirectsAreFollowed) {
  serve("asset", "content");
  for (int status : {301, 303, 307, 308}) {
    ResponseRule rule;
    rule.status = status;
    rule.location = "asset?from=" + std::to_string(status);
    host_->setRule("/dir-less", rule);
    EXPECT_EQ(fetch(url("/dir-less"), 100), "") << status;
  }
  EXPECT_EQ(host_->requestCount("/asset"), 4);
}

TEST_F(HttpGetTest, RefusesARedirectThatBreaksTheURLRuleBeforeRequestingIt) {
  std::atomic<int> plainAccepted{0};
  testing::TcpServer plain(0, [&](int) { ++plainAccepted; });
  const std::string port = std::to_string(plain.port());
  static const struct {
    std::string location;
    std::string refused;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/x"},
      {"https://anna:pw@127.0.0.1:" + port + "/x", "https://***@127.0.0.1:" + port + "/x"},
      {"https://ghp_TOKEN@127.0.0.1:" + port + "/x", "https://***@127.0.0.1:" + port + "/x"},
      {"http://127.0.0.1:" + port + "/x?X-Amz-Signature=abc#f", "http://127.0.0.1:" + port + "/x?..."},
  };
  for (const auto& c : cases) {
    ResponseRule rule;
    rule.status = 302;
    rule.location = c.location;
    host_->setRule("/away", rule);
    testing::writeFile(dest(), "old");
    auto result = httpGetWithLimit(url("/away"), dest(), 100);
    ASSERT_FALSE(result.has_value());
    // The URL once, masked.
    EXPECT_EQ(result.error().message(), "Get \"" + c.refused + "\": refusing unsafe redirect to a non-https URL");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), "refusing unsafe redirect to a non-https URL");
    EXPECT_EQ(readFile(dest()), "old");
  }
  plain.stop();
  EXPECT_EQ(plainAccepted.load(), 0);
}

// libcurl would resolve this to "file://" and a TAB; the line shows the
// Location masked (no fragment) and escaped.
TEST_F(HttpGetTest, ARedirectTargetWithAControlCharacterIsNotRead) {
  ResponseRule rule;
  rule.status = 302;
  rule.location = "file:\t#";
  host_->setRule("/away", rule);
  auto result = httpGetWithLimit(url("/away"), dest(), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Get \"" + url("/away") + "\": failed to parse Location header \"file:\\t\"");
}

TEST_F(HttpGetTest, TheSchemeRuleIsCheckedBeforeTheRedirectCount) {
  host_->setRedirectChain("/chain", 6, "http://127.0.0.1:1/x");
  auto result = httpGetWithLimit(url("/chain"), dest(), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Get \"http://127.0.0.1:1/x\": refusing unsafe redirect to a non-https URL");
}

TEST_F(HttpGetTest, EveryStatusButOKFailsAndLeavesTheFileAlone) {
  for (int status : {201, 204, 206, 300, 304, 404, 500}) {
    ResponseRule rule;
    rule.status = status;
    rule.body = "not the asset";
    host_->setRule("/asset", rule);
    testing::writeFile(dest(), "old");
    EXPECT_EQ(fetch(url("/asset"), 100), "HTTP " + std::to_string(status) + " for " + url("/asset"));
    EXPECT_EQ(readFile(dest()), "old") << status;
  }
  // A redirect status without a target is an answer, not a redirect.
  ResponseRule bare;
  bare.status = 302;
  host_->setRule("/bare", bare);
  EXPECT_EQ(fetch(url("/bare"), 100), "HTTP 302 for " + url("/bare"));
}

TEST_F(HttpGetTest, ExactlyTheLimitIsStoredAndOneByteMoreIsRefused) {
  constexpr int64_t limit = 100000;
  serve("exact", patternBytes(limit));
  serve("over", patternBytes(limit + 1));
  const std::string refusal = "release archive exceeds the 100000-byte compressed safety limit";

  EXPECT_EQ(fetch(url("/exact"), limit), "");
  EXPECT_EQ(readFile(dest()).size(), static_cast<size_t>(limit));

  // Declared: refused before the file is created.
  testing::writeFile(dest(), "old");
  EXPECT_EQ(fetch(url("/over"), limit), refusal);
  EXPECT_EQ(readFile(dest()), "old");

  // Undeclared: counted as it arrives, and no file is left.
  ResponseRule undeclared;
  undeclared.declareLength = false;
  host_->setRule("/over", undeclared);
  host_->setRule("/exact", undeclared);
  EXPECT_EQ(fetch(url("/exact"), limit), "");
  EXPECT_EQ(readFile(dest()).size(), static_cast<size_t>(limit));
  EXPECT_EQ(fetch(url("/over"), limit), refusal);
  EXPECT_FALSE(pathExists(dest()));
}

TEST_F(HttpGetTest, AnEndlessBodyIsCutOffAfterTheLimit) {
  ResponseRule endless;
  endless.endless = true;
  host_->setRule("/endless", endless);
  EXPECT_EQ(fetch(url("/endless"), 1 << 20), "release archive exceeds the 1048576-byte compressed safety limit");
  EXPECT_FALSE(pathExists(dest()));
}

TEST_F(HttpGetTest, ABodyThatEndsEarlyLeavesNoFile) {
  serve("asset", patternBytes(200000));
  ResponseRule halfway;
  halfway.stopAfter = 100000;  // the connection drops mid-body
  ResponseRule shortBody;
  shortBody.declaredLength = 300000;  // declares more than it sends, then closes properly
  for (const ResponseRule& rule : {halfway, shortBody}) {
    host_->setRule("/asset", rule);
    auto result = httpGetWithLimit(url("/asset"), dest(), 1 << 20);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("Get \"" + url("/asset") + "\": ")) << result.error().message();
    EXPECT_FALSE(pathExists(dest()));
  }
}

TEST_F(HttpGetTest, BytesBeyondTheDeclaredLengthAreNotPartOfTheBody) {
  ResponseRule more;
  more.body = "0123456789abcdefghij";
  more.declaredLength = 10;
  host_->setRule("/asset", more);
  EXPECT_EQ(fetch(url("/asset"), 15), "");
  EXPECT_EQ(readFile(dest()), "0123456789");
}

TEST_F(HttpGetTest, TransportErrorsNameTheRequest) {
  // A port where nothing listens.
  int port = 0;
  {
    testing::TcpServer closed(0, [](int) {});
    port = closed.port();
  }
  const std::string target = "https://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = httpGetWithLimit(target, dest(), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + target + "\": ")) << refused.error().message();
  EXPECT_TRUE(refused.error().is(ECONNREFUSED)) << refused.error().message();
  EXPECT_FALSE(pathExists(dest()));
}

TEST_F(HttpGetTest, CertificatesAreCheckedAgainstTheTrustedRoots) {
  serve("asset", "content");
  // Without the test authority the host is not trusted.
  env_.unset("SSL_CERT_FILE");
  env_.set("SSL_CERT_DIR", dir_.at("empty-roots"));
  ::mkdir(dir_.at("empty-roots").c_str(), 0755);
  auto untrusted = httpGetWithLimit(url("/asset"), dest(), 100);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos) << untrusted.error().message();
  EXPECT_FALSE(pathExists(dest()));

  // A hashed directory of roots, the other standard way to add one.
  const std::string roots = dir_.at("roots");
  ::mkdir(roots.c_str(), 0755);
  const auto hash =
      testing::runProgram({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", host_->certificates().caFile});
  ASSERT_EQ(hash.exitStatus, 0) << hash.err;
  const std::string hashed = roots + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0";
  testing::writeFile(hashed, readFile(host_->certificates().caFile));
  env_.set("SSL_CERT_DIR", roots);
  EXPECT_EQ(fetch(url("/asset"), 100), "");
}

TEST_F(HttpGetTest, TheHostNameMustMatchTheCertificate) {
  serve("asset", "content");
  testing::ensureTestCertificates(dir_.at("misnamed"), {"other.invalid"});
  testing::ReleaseHost misnamed({root_, dir_.at("misnamed"), 0, ""});
  env_.set("SSL_CERT_FILE", misnamed.certificates().caFile);
  auto result = httpGetWithLimit(misnamed.url("/asset"), dest(), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("127.0.0.1'"), std::string::npos) << result.error().message();
  EXPECT_EQ(misnamed.totalRequests(), 0);
  EXPECT_FALSE(pathExists(dest()));
}

// Refusals happen before any connection: a listener on the port the URLs
// name sees nothing.
TEST(HttpGetRefusalTest, RefusesBeforeConnecting) {
  testing::ScopedTempDir dir;
  std::atomic<int> accepted{0};
  testing::TcpServer listener(0, [&](int) { ++accepted; });
  const std::string port = std::to_string(listener.port());
  const std::string dest = dir.at("file");
  testing::writeFile(dest, "old");
  for (const std::string& url : {"http://127.0.0.1:" + port + "/x", "https://user@127.0.0.1:" + port + "/x",
                                 "https://@127.0.0.1:" + port + "/x", std::string("https:///x")}) {
    auto result = httpGetWithLimit(url, dest, 100);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().message(), "refusing non-https URL: " + maskURL(url));
  }
  const std::string good = "https://127.0.0.1:" + port + "/x";
  for (int64_t limit : {0, -1}) {
    auto result = httpGetWithLimit(good, dest, limit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid compressed archive safety limit");
  }
  listener.stop();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(testing::readFile(dest), "old");
}

}  // namespace
}  // namespace vantrel
