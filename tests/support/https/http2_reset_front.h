// A TLS front for nghttpd that can reset HTTP/2 streams: it accepts TLS on
// 127.0.0.1 with the test certificates, agrees to HTTP/2 through ALPN, and
// relays the HTTP/2 frames as they are to nghttpd started without TLS. For
// each of the next N streams the server answers, it passes on the response
// headers and the first piece of the body, then sends the client an
// RST_STREAM (INTERNAL_ERROR) in the server's name and drops the rest of
// that stream, as a server or a balancer that gives up on one stream of a
// connection does. The connection itself stays up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/https/certificates.h"

struct ssl_ctx_st;

namespace vantrel::testing {

class TcpServer;

class Http2ResetFront {
 public:
  /// Relays to the plain HTTP/2 server on 127.0.0.1:`upstreamPort`.
  Http2ResetFront(int upstreamPort, const TestCertificates& certificates);
  ~Http2ResetFront();
  Http2ResetFront(const Http2ResetFront&) = delete;
  Http2ResetFront& operator=(const Http2ResetFront&) = delete;

  /// "127.0.0.1:<port>".
  std::string hostAndPort() const;
  /// The next `count` responses are reset after their first DATA frame.
  void resetNextStreams(int count);
  /// Requests (streams the client opened) and streams reset so far.
  int requestCount() const;
  int resetCount() const;

  void stop();

 private:
  void serve(int fd);

  int upstreamPort_;
  ::ssl_ctx_st* context_ = nullptr;
  mutable std::mutex mutex_;
  int resetsLeft_ = 0;
  int requests_ = 0;
  int resets_ = 0;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace vantrel::testing
