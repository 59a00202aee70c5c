/*
 * Creates a private test authority and a server certificate signed by it, stores them as PEM files
 * and loads the server's pair into a TLS context. ensureTestCertificates() does the work once per
 * directory: it makes both keys, has makeCertificate() build first the authority and then the
 * server certificate from it, and writes the results through writePem(). Later calls find the
 * three files and return their paths. newServerContext() needs those files to exist.
 */
#include "support/https/certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "vantrel/build_config.h"

namespace vantrel::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void failWith(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

bool isIPv4(const std::string& name) {
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

void addExtension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) failWith("extension " + value);
  // X509_add_ext() stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(extension);
}

// A null `issuer` makes a self-signed authority, and `issuerKey` must then be the certificate's
// own key; `serverNames` is not used in that case. Otherwise the result is a server certificate
// signed by `issuer`.
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                     const std::vector<std::string>& serverNames) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so that its encoding needs no extra leading
  // zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Starting an hour in the past tolerates a client whose clock is somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantrel test release host"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // The name is copied, so a self-signed certificate can take its own subject only after the
  // entries above are added.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // The identifier is a hash of the public key, so the key must be set before. The authority needs
  // it too: "keyid:always" below fails when the issuer has none.
  addExtension(cert.get(), &context, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    // With pathlen:0 the authority can sign server certificates but no further authorities.
    addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
    std::string names;
    for (const std::string& name : serverNames) {
      if (!names.empty()) names += ",";
      names += (isIPv4(name) ? "IP:" : "DNS:") + name;
    }
    addExtension(cert.get(), &context, NID_subject_alt_name, names);
  }
  // Signed last, because the signature covers all fields and extensions set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) failWith("signing " + commonName);
  return cert;
}

// Written beside the target and renamed onto it, so that a program sharing
// the directory never reads half a file.
template <class Write>
void writePem(const std::string& path, mode_t mode, Write write) {
  // The process id keeps two processes from writing the same temporary file, and staying in the
  // same directory keeps the rename within one file system.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) failWith("cannot create " + temporary);
  const bool wrote = write(file) == 1;
  // fclose() comes first so that the file is closed even after a failed write, and its result
  // counts because buffered data may only reach the disk there. The mode is set before the rename,
  // so the final name appears with it.
  if (std::fclose(file) != 0 || !wrote || ::chmod(temporary.c_str(), mode) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    failWith("cannot write " + path);
  }
}

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::vector<std::string> defaultServerNames() {
  std::string releaseHost = build::kReleaseHost;
  // Cuts off a port, as in "localhost:8443", since certificate names carry none.
  if (const size_t colon = releaseHost.rfind(':'); colon != std::string::npos) releaseHost.resize(colon);
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  if (releaseHost != "127.0.0.1" && releaseHost != "localhost" && !releaseHost.empty()) names.push_back(releaseHost);
  return names;
}

TestCertificates ensureTestCertificates(const std::string& directory, const std::vector<std::string>& serverNames) {
  ::mkdir(directory.c_str(), 0755);
  TestCertificates files{directory + "/ca.pem", directory + "/server.pem", directory + "/server.key"};
  // Either all three files are reused or all are made anew, because they only work as a set.
  // Reused files keep the names they were made with, whatever `serverNames` says now.
  if (exists(files.caFile) && exists(files.certFile) && exists(files.keyFile)) return files;

  // The authority's key is never written out and is gone when this function returns, so no later
  // certificate can be signed with it.
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) failWith("key generation");
  Cert ca = makeCertificate(caKey.get(), "vantrel test authority", nullptr, caKey.get(), {});
  Cert server = makeCertificate(serverKey.get(), serverNames.empty() ? "localhost" : serverNames.front(), ca.get(),
                                caKey.get(), serverNames);
  // In an empty directory, a run interrupted before ca.pem is in place leaves the set incomplete,
  // and the next call starts over.
  writePem(files.keyFile, 0600, [&](FILE* file) {
    return PEM_write_PrivateKey(file, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  writePem(files.certFile, 0644, [&](FILE* file) { return PEM_write_X509(file, server.get()); });
  writePem(files.caFile, 0644, [&](FILE* file) { return PEM_write_X509(file, ca.get()); });
  return files;
}

::ssl_ctx_st* newServerContext(const TestCertificates& certificates) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The certificate goes in before the key, so that OpenSSL checks the key against it and a
  // mismatched pair is refused here and not at the first handshake.
  if (SSL_CTX_use_certificate_chain_file(context, certificates.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificates.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the server certificate " + certificates.certFile);
  }
  // The caller owns the context and releases it with SSL_CTX_free().
  return context;
}

}  // namespace vantrel::testing
