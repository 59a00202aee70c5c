// A private certificate authority and a server certificate for the local
// release host, generated with OpenSSL at test time.
#pragma once

#include <string>
#include <vector>

struct ssl_ctx_st;

namespace vantrel::testing {

struct TestCertificates {
  std::string caFile;    // the authority, PEM: what SSL_CERT_FILE names
  std::string certFile;  // the server certificate, PEM
  std::string keyFile;   // the server's private key, PEM
};

/// The names the server certificate is valid for: 127.0.0.1, localhost and
/// the host part of the build's release host.
std::vector<std::string> defaultServerNames();

/// "ca.pem", "server.pem" and "server.key" in `directory` (created when
/// missing). They are generated unless all three exist already, so that
/// several programs can share one directory. Throws on failure.
TestCertificates ensureTestCertificates(const std::string& directory,
                                        const std::vector<std::string>& serverNames = defaultServerNames());

/// A new OpenSSL server context (TLS 1.2 or later) that presents the server
/// certificate of `certificates`; the caller frees it. Throws on failure.
::ssl_ctx_st* newServerContext(const TestCertificates& certificates);

}  // namespace vantrel::testing
