// The one HTTP client of the launcher: HTTPS only, a handful of redirects and
// only to HTTPS targets, and every phase of a request bounded in time.
//
// It is libcurl underneath, loaded on the first request (see curl_api.h), set
// up so that it does no more than this: no cookies, no request header of our
// own, no response decompression, the system's trusted roots with peer and
// host checks always on, HTTP/2 when the server offers it through ALPN and
// HTTP/1.1 otherwise, and a proxy only from HTTPS_PROXY / https_proxy (with
// NO_PROXY / no_proxy), never from ALL_PROXY or http_proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "release/url_rule.h"

namespace vantrel {

inline constexpr int maxRedirects = 5;
inline constexpr int64_t requestTimeoutMs = 120000;
inline constexpr int64_t connectTimeoutMs = 15000;
inline constexpr int64_t responseHeaderTimeoutMs = 30000;
inline constexpr int64_t expectContinueTimeoutMs = 1000;

/// No error when HTTPS_PROXY (else https_proxy) is unset or names a proxy
/// that libcurl can use. Otherwise, before anything is fetched,
/// `"invalid " + variable + ": " + why + ": " + quote(maskURL(value))`, why
/// being "no host", "the port is not a number from 1 to 65535", "unsupported
/// proxy scheme " + quote(scheme) (http, https and the socks schemes are
/// supported) or "not a proxy URL". Loads libcurl to parse the value.
[[nodiscard]] Status validateProxySetting();

struct CurlApi;

/// A redirect's Location value resolved against the URL that answered with
/// it, the way libcurl itself would follow it; empty when it cannot be read
/// as a URL or the result holds a C0 control character. The redirect is
/// followed only if the result passes the URL rule.
std::string resolveLocation(const CurlApi& api, const std::string& base, const std::string& location);

/// The time limits of one fetch.
struct HttpsTimeLimits {
  int64_t connectMs = connectTimeoutMs;                // TCP connect, proxy tunnel and TLS handshake
  int64_t responseHeaderMs = responseHeaderTimeoutMs;  // from the request sent to the response headers
  int64_t requestMs = requestTimeoutMs;                // the whole fetch: every redirect and the whole body
  int64_t expectContinueMs = expectContinueTimeoutMs;  // interim answer to a request that announces a body
};

/// TEST-ONLY. The limits every fetch of this process uses. Production code
/// never changes them; tests shorten them (through testing::ScopedHook during
/// single-threaded set-up) so that slow-server cases stay quick.
extern HttpsTimeLimits httpsClientTimeLimits;

/// The final response of a fetch, once its headers are in.
struct ResponseHead {
  int status = 0;
  int64_t declaredLength = -1;  // -1 when the response declares no length
  int httpMajorVersion = 0;     // 1 or 2
  // The response's validators and range, as sent (trimmed); "" when absent.
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string contentEncoding;
  std::string date;
};

/// Credentials that belong to one host and port: a request carries them (as
/// HTTP Basic) only when its own URL names that host (in any letter case)
/// and that port, so that a redirect elsewhere never takes them along.
struct OriginCredentials {
  std::string origin;  // an https URL whose host and port the credentials are for
  std::string login;
  std::string password;
};

/// What a fetch adds to the plain GET.
struct RequestOptions {
  const OriginCredentials* credentials = nullptr;
  /// Sent as they are with every request of the fetch, redirects included
  /// ("Range: bytes=100-").
  std::vector<std::string> headers;
};

/// True for the statuses that ask a client to come back later: 408, 429,
/// 500, 502, 503 and 504.
bool isTransientHTTPStatus(int status);

/// How the transport of a failed fetch broke off, as the client saw it;
/// whether that is worth another attempt is transientReason's decision.
enum class TransportBreak {
  none,          // no break: TLS and certificate errors, refused redirects, limits, the reader's errors
  unresolved,    // the host's or the proxy's name could not be resolved
  connect,       // no connection, or none within the connect limit
  reset,         // the connection closed or was reset before the body was complete
  streamReset,   // the server reset the HTTP/2 stream
  tunnelClosed,  // the TLS handshake met a closed or reset connection (a proxy closing the tunnel it made)
  stall,         // no response headers in time, or a response that ended before them
  proxyRefused,  // the proxy answered the tunnel request with proxyStatus
};

/// What a failed fetch leaves for the decision whether to send it again.
struct FetchReport {
  int status = 0;          // the final response's status; 0 when none arrived
  std::string retryAfter;  // the final response's Retry-After value; "" when it sent none
  TransportBreak transport = TransportBreak::none;
  int proxyStatus = 0;  // the proxy's status for TransportBreak::proxyRefused
  /// The final request carried the credentials of RequestOptions.
  bool credentialsSent = false;
  /// The failed attempt left more of the body in place for the next one to
  /// resume from than it found (see ResumableDownload).
  bool progressed = false;
};

/// What a fetch does with the final response (never with a redirect).
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  /// Called once, when the final response's headers have arrived. An error
  /// ends the fetch; get() then returns it as it is.
  virtual Status head(const ResponseHead& response) = 0;
  /// Called with each piece of the body, in order. An error ends the fetch;
  /// get() then returns it as it is.
  virtual Status body(const char* data, size_t size) = 0;
};

/// The process-wide client. Its settings are fixed; the program makes its
/// requests one after another on one thread.
class HttpsClient {
 public:
  HttpsClient() = default;
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  /// GET `url`, following at most `maxRedirects` redirects, each checked
  /// with the URL rule before it is requested. Errors of the client itself
  /// name the request ahead of the cause, like
  ///   Get "http://127.0.0.1:1/x": refusing unsafe redirect to a non-https URL
  ///   Get "https://host/y": too many redirects
  /// with the cause kept in the chain (time limits carry ETIMEDOUT, network
  /// failures the system's errno when libcurl reports one). Errors from
  /// `reader` come back unchanged. When `report` is given, it is filled in
  /// for the retry decision. `options` adds request headers and credentials
  /// for the one origin they belong to.
  [[nodiscard]] Status get(const std::string& url, ResponseReader& reader, FetchReport* report = nullptr,
                           const RequestOptions& options = {});

 private:
  void* easy_ = nullptr;   // CURL*: one handle for the run
  void* multi_ = nullptr;  // CURLM*: keeps open connections between fetches
};

/// The shared client, created on first use. libcurl itself is loaded only
/// when the first request is made.
HttpsClient& httpsOnlyClient();

}  // namespace vantrel
