/*
 * Drives the https client against local servers and checks the protocol it settles on, the errors
 * it hands back and its time limits. Tests that look at the response itself use httpsOnlyClient
 * with a reader that keeps everything in memory. The limit tests go through httpGetWithLimit,
 * which writes to a file and names the URL in its errors. Where a test shortens a limit, it does
 * so before the request and leaves the other limits far away, so the expected message can come
 * from one limit only.
 */
#include "release/https_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "https_fixture.h"
#include "release/http_get.h"
#include "support/files.h"
#include "support/https/nghttpd.h"
#include "support/https/tcp_server.h"

namespace vantrel {
namespace {

using testing::pathExists;
using testing::ResponseRule;

// Keeps the head of the response and the body in memory.
class KeepingReader final : public ResponseReader {
 public:
  Status head(const ResponseHead& response) override {
    head_ = response;
    return {};
  }
  // A body may come in several calls, as one of 100000 bytes can, so each piece is appended;
  // assigning would keep only the last.
  Status body(const char* data, size_t size) override {
    body_.append(data, size);
    return {};
  }
  ResponseHead head_;
  std::string body_;
};

class ClientTest : public testing::HttpsTest {
 protected:
  std::string dest() const { return dir_.at("dest"); }
};

TEST_F(ClientTest, SpeaksHTTP1WhenTheServerOffersNothingElse) {
  serve("asset", "content");
  KeepingReader reader;
  ASSERT_TRUE(httpsOnlyClient().get(url("/asset"), reader).has_value());
  EXPECT_EQ(reader.head_.status, 200);
  EXPECT_EQ(reader.head_.declaredLength, 7);
  EXPECT_EQ(reader.head_.httpMajorVersion, 1);
  EXPECT_EQ(reader.body_, "content");
}

// nghttpd offers HTTP/2 through ALPN; the client takes it.
TEST_F(ClientTest, SpeaksHTTP2WhenTheServerOffersIt) {
  if (!testing::Nghttpd::installed()) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
  serve("asset", testing::patternBytes(100000));
  // This second server hands out the same root_ directory, so the file put there by serve is the
  // one fetched, and it presents the fixture host's certificates.
  testing::Nghttpd server(root_, &host_->certificates());
  KeepingReader reader;
  auto fetched = httpsOnlyClient().get("https://127.0.0.1:" + std::to_string(server.port()) + "/asset", reader);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(reader.head_.httpMajorVersion, 2);
  EXPECT_EQ(reader.head_.status, 200);
  EXPECT_EQ(reader.body_, testing::patternBytes(100000));
}

TEST_F(ClientTest, ReaderErrorsComeBackUnchanged) {
  serve("asset", "content");
  class Refusing final : public ResponseReader {
   public:
    // Both the text and the code must survive: the expected message has no "Get ..." prefix,
    // unlike the errors of httpGetWithLimit below.
    Status head(const ResponseHead&) override { return fail(Error("no thanks", EPERM)); }
    Status body(const char*, size_t) override { return {}; }
  } reader;
  auto fetched = httpsOnlyClient().get(url("/asset"), reader);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "no thanks");
  EXPECT_TRUE(fetched.error().is(EPERM));
}

TEST_F(ClientTest, ResponseHeadersMustArriveInTime) {
  // The server takes the request and then says nothing, so after 300 ms only the header limit can
  // have run out.
  limitTimes({.connectMs = 15000, .responseHeaderMs = 300, .requestMs = 60000, .expectContinueMs = 1000});
  ResponseRule silent;
  silent.silent = true;
  host_->setRule("/asset", silent);
  auto fetched = httpGetWithLimit(url("/asset"), dest(), 100);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(),
            "Get \"" + url("/asset") + "\": no response headers within 300ms of sending the request");
  EXPECT_TRUE(fetched.error().is(ETIMEDOUT));
  EXPECT_FALSE(pathExists(dest()));

  // Headers that come late but within the limit are fine.
  limitTimes({.connectMs = 15000, .responseHeaderMs = 5000, .requestMs = 60000, .expectContinueMs = 1000});
  ResponseRule late;
  late.headerDelayMs = 200;
  late.body = "late";
  host_->setRule("/asset", late);
  EXPECT_TRUE(httpGetWithLimit(url("/asset"), dest(), 100).has_value());
}

// A server that accepts the connection but never completes the TLS
// handshake runs into the connect limit.
TEST_F(ClientTest, TheTLSHandshakeFallsUnderTheConnectLimit) {
  // The TCP connection succeeds at once, so this error appears only if the connect limit keeps
  // running until the TLS handshake is done.
  limitTimes({.connectMs = 300, .responseHeaderMs = 30000, .requestMs = 60000, .expectContinueMs = 1000});
  // Reads the client's hello and whatever follows, answering nothing, until
  // the client gives up.
  testing::TcpServer holding(0, [](int fd) {
    char ignored[512];
    // The read returns 0 or less once the client has closed the connection, and that ends the
    // handler.
    while (::read(fd, ignored, sizeof ignored) > 0) {
    }
  });
  const std::string target = "https://127.0.0.1:" + std::to_string(holding.port()) + "/x";
  auto fetched = httpGetWithLimit(target, dest(), 100);
  holding.stop();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(),
            "Get \"" + target +
                "\": connection not established within 300ms (no proxy is set; without a route to it, "
                "set VANTREL_RELEASE_MIRROR to a mirror, or VANTREL_OFFLINE=1 with VANTREL_RELEASE_MIRROR naming a "
                "directory that holds the release)");
  EXPECT_TRUE(fetched.error().is(ETIMEDOUT));
}

TEST_F(ClientTest, TheWholeRequestLimitCoversTheBody) {
  // The body never stalls: at one byte every 50 ms, about 14 of the 40 bytes have come when 700 ms
  // are over. A limit on idle time would not fire here.
  limitTimes({.connectMs = 15000, .responseHeaderMs = 30000, .requestMs = 700, .expectContinueMs = 1000});
  ResponseRule slow;
  slow.body = testing::patternBytes(40);
  slow.chunkBytes = 1;
  slow.chunkIntervalMs = 50;  // 2 s in all, steadily
  host_->setRule("/asset", slow);
  auto fetched = httpGetWithLimit(url("/asset"), dest(), 100);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "Get \"" + url("/asset") + "\": whole-request time limit of 700ms exceeded");
  EXPECT_TRUE(fetched.error().is(ETIMEDOUT));
  // Part of the body had already arrived, yet nothing may be left at the destination.
  EXPECT_FALSE(pathExists(dest()));
}

TEST_F(ClientTest, TheWholeRequestLimitRunsAcrossRedirects) {
  limitTimes({.connectMs = 15000, .responseHeaderMs = 30000, .requestMs = 700, .expectContinueMs = 1000});
  serve("asset", "content");
  // Four redirects of 250 ms add up to 1000 ms. The first two are answered by about 500 ms, and
  // the third would be at 750 ms, so the limit of 700 ms runs out while /hop2 is pending. If the
  // clock started anew at each hop, the download would succeed.
  for (int hop = 0; hop < 4; ++hop) {
    ResponseRule rule;
    rule.status = 302;
    rule.location = hop == 3 ? "/asset" : "/hop" + std::to_string(hop + 1);
    rule.headerDelayMs = 250;  // each hop alone is well within the limit
    host_->setRule("/hop" + std::to_string(hop), rule);
  }
  auto fetched = httpGetWithLimit(url("/hop0"), dest(), 100);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().message().ends_with(": whole-request time limit of 700ms exceeded"))
      << fetched.error().message();
  // No request for the asset shows that the chain was cut before its end.
  EXPECT_EQ(host_->requestCount("/asset"), 0);
}

// The real limit, once: a body that trickles in steadily for longer than
// 120 s fails when 120 s have passed since the request began.
TEST_F(ClientTest, RealWholeRequestLimitOf120Seconds) {
  // 200 bytes at one per second would take about 200 s, so the limit is reached with the body
  // still coming. This test therefore runs for two minutes.
  ResponseRule trickle;
  trickle.body = testing::patternBytes(200);
  trickle.chunkBytes = 1;
  trickle.chunkIntervalMs = 1000;
  host_->setRule("/asset", trickle);
  auto fetched = httpGetWithLimit(url("/asset"), dest(), 1000);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "Get \"" + url("/asset") + "\": whole-request time limit of 120s exceeded");
  EXPECT_FALSE(pathExists(dest()));
}

}  // namespace
}  // namespace vantrel
