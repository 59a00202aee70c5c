// The local release host: a real HTTPS server on 127.0.0.1 (OpenSSL) that
// serves a release directory and can be told, path by path, to misbehave the
// ways real servers and networks do.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/https/certificates.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vantrel::testing {

class TcpServer;

/// What the host does for one path. The default serves the file.
struct ResponseRule {
  int status = 200;
  std::string location;                   // sent as Location when not empty
  std::optional<std::string> body;        // sent instead of the file under the root
  std::optional<int64_t> declaredLength;  // declared instead of the true length (more: a length it does
                                          // not send; less: it sends more than it declares)
  bool declareLength = true;              // false: no length; the body ends when the connection closes
  int64_t stopAfter = -1;                 // drops the connection after this many body bytes
  bool endless = false;                   // a body that never ends (no declared length)
  int64_t chunkBytes = 0;                 // sends slowly: this many bytes, then ...
  int64_t chunkIntervalMs = 0;            // ... waits this long, over and over
  bool held = false;                      // sends one chunk, then nothing until releaseHeld()
  bool silent = false;                    // reads the request and never answers
  int64_t headerDelayMs = 0;              // waits this long before the headers
  std::vector<std::string> headers;       // extra header lines ("Set-Cookie: a=b")
  // Resumable transfers of a file.
  std::string etag;          // sent as ETag when not empty, as given ("\"v1\"", "W/\"v1\"")
  std::string lastModified;  // sent as Last-Modified when not empty
  /// Answers "Range: bytes=N-" with a 206 of the rest of the file (a 416
  /// when N is at or past its end), unless If-Range names neither `etag`
  /// (compared strongly) nor `lastModified`; then, or without this, the
  /// whole file with a 200.
  bool ranges = false;
  int64_t rangeStartShift = 0;  // added to the first byte that Content-Range names (not to what is sent)
  int64_t rangeTotalShift = 0;  // added to the total that Content-Range names
  int64_t cutAt = -1;           // drops the connection once the body reaches this offset of the file
  // A 206 that is not exactly the rest of the file.
  int64_t rangeLengthShift = 0;                  // its body is this much longer (shorter), and declared so
  std::vector<std::string> rangeHeaders;         // extra header lines of a 206 alone
  std::optional<std::string> rangeEtag;          // its ETag instead of `etag` ("": none)
  std::optional<std::string> rangeLastModified;  // its Last-Modified instead of `lastModified` ("": none)
};

/// Every response carries a Date header of the current time, unless the
/// rule's headers hold one.
///
/// A rule from its text form, comma-separated: "status=N", "location=URL",
/// "declared=N", "undeclared", "stop=N", "endless", "chunk=N",
/// "interval=MS", "silent", "delay=MS", "header=NAME: VALUE", "etag=VALUE",
/// "ranges", "cut=N", and
/// "body=TEXT" (always last: the rest of the text). Empty when `text` is not understood; `error` says why.
std::optional<ResponseRule> parseResponseRule(std::string_view text, std::string& error);

/// One request as the host received it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::string> headers;  // header lines as sent, without CR LF
};

class ReleaseHost {
 public:
  struct Options {
    std::string root;     // the release directory
    std::string certDir;  // where the authority and server certificate live (generated when missing)
    int port = 0;         // 0: a free port
    /// Requests under this path are served from the root with the prefix
    /// removed ("/Brevicor/vantrel/releases/download/v0.8.1/x" -> root/x);
    /// every other path is served from the root as it stands.
    std::string prefix;
  };

  /// Starts serving. Throws when it cannot.
  explicit ReleaseHost(Options options);
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  int port() const;
  /// "https://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  /// "127.0.0.1:<port>".
  std::string hostAndPort() const;
  const TestCertificates& certificates() const { return certificates_; }

  void setRule(const std::string& path, ResponseRule rule);
  /// The next request for `path` gets `rule`, once; rules queued for a path
  /// are used in the order they were queued. A path without a queued rule
  /// gets its rule from setRule (or the file), so that "fails once, then
  /// succeeds" is one queued rule.
  void queueRule(const std::string& path, ResponseRule rule, int times = 1);
  /// `from` redirects to `from`/1, that to `from`/2, ..., the last of
  /// `hops` redirects to `finalURL`.
  void setRedirectChain(const std::string& from, int hops, const std::string& finalURL);
  /// From now on every request without "Authorization: Basic" of exactly
  /// these credentials is answered 401 (with a WWW-Authenticate challenge).
  void requireBasicCredentials(const std::string& login, const std::string& password);
  void clearRules();
  /// Lets every response held so far (ResponseRule::held) send the rest of
  /// its body; those that start later are held again.
  void releaseHeld();

  /// Requests received for `path` (the target without its query).
  int requestCount(const std::string& path) const;
  int totalRequests() const;
  /// Bytes of response bodies sent for `path` (the target without its
  /// query), over every request for it.
  int64_t bodyBytesSent(const std::string& path) const;
  /// TCP connections accepted, whether or not a request came over them (a
  /// client that refuses the certificate sends none).
  int connectionCount() const;
  std::vector<ReceivedRequest> requests() const;

  /// Stops accepting and drops every connection. Idempotent.
  void stop();

 private:
  void serve(int fd);
  void respond(::ssl_st* ssl, const ReceivedRequest& request, int fd);

  Options options_;
  TestCertificates certificates_;
  ::ssl_ctx_st* context_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, ResponseRule> rules_;
  std::string requiredAuthorization_;  // the whole header value; "" when none is required
  std::map<std::string, std::deque<ResponseRule>> queued_;
  int connections_ = 0;
  int releases_ = 0;  // releaseHeld() calls: a held response waits for the next one
  std::map<std::string, int64_t> bodyBytes_;
  std::vector<ReceivedRequest> requests_;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace vantrel::testing
