// nghttpd, the HTTP/2 server of nghttp2, run as a child process on
// 127.0.0.1: the real HTTP/2 server of the tests.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/https/certificates.h"

namespace vantrel::testing {

class Nghttpd {
 public:
  static constexpr char kProgram[] = "/usr/sbin/nghttpd";
  /// False when the package nghttp2-server is not installed.
  static bool installed();

  /// Serves the files below `docroot` on a free port, over TLS with
  /// `certificates` (HTTP/2 offered through ALPN), or over plain TCP with
  /// HTTP/2 from the first byte when `certificates` is null. Returns once the
  /// port accepts connections. Throws when the server does not start.
  Nghttpd(const std::string& docroot, const TestCertificates* certificates);
  /// Ends the server with SIGTERM and reaps it.
  ~Nghttpd();
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantrel::testing
