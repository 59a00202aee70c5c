#include "release/https_client.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "core/trace.h"
#include "release/curl_api.h"
#include "release/mirror.h"
#include "release/offline.h"
#include "release/proxy_route.h"

namespace vantrel {

HttpsTimeLimits httpsClientTimeLimits;

namespace {

// ---------------------------------------------------------------------------
// The client.

// Environment variables are looked up by our code and handed to libcurl, so
// that libcurl's own lookup (which also reads ALL_PROXY) never runs.
std::string firstSetting(const char* upper, const char* lower, const char** chosen = nullptr) {
  for (const char* name : {upper, lower}) {
    const char* value = platformSetting(name);
    if (value == nullptr) continue;
    if (chosen != nullptr) *chosen = name;
    return value;
  }
  return "";
}

bool followedRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Capitalised library texts read as lower-case phrases like our own, except
// where the capital belongs to an abbreviation ("SSL certificate problem").
std::string asPhrase(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  return text;
}

Error requestError(const std::string& url, Error cause) {
  std::string text = "Get " + quote(maskURL(url)) + ": " + cause.message();
  return Error::withCause(std::move(text), std::move(cause));
}

// One request of a fetch: the callbacks' view of the response.
struct Exchange {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  ResponseReader* reader = nullptr;
  const std::string* url = nullptr;  // what this request asked for
  FetchReport* report = nullptr;
  bool headersDone = false;
  std::string location;    // the first Location header of the response
  std::string retryAfter;  // its Retry-After header
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string contentEncoding;
  std::string date;
  bool redirected = false;
  std::string redirectURL;
  std::optional<Error> readerError;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string resolveLocation(const CurlApi& api, const std::string& base, const std::string& location) {
  CURLU* handle = api.urlNew();
  if (handle == nullptr) return "";
  std::string resolved;
  constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  char* text = nullptr;
  if (api.urlSet(handle, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      api.urlSet(handle, CURLUPART_URL, location.c_str(), kFlags) == CURLUE_OK &&
      api.urlGet(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    resolved = text;
  }
  if (text != nullptr) api.free(text);
  api.urlCleanup(handle);
  // libcurl keeps a control character of some schemes' URLs ("file:\t#"
  // becomes "file://\t"); no such target is followed or shown.
  for (char c : resolved) {
    if (static_cast<unsigned char>(c) < 0x20) return "";
  }
  return resolved;
}

namespace {

// Keeps what the decision at the end of the headers needs from one header
// line of the response.
void recordHeaderLine(Exchange& exchange, std::string_view text) {
  if (exchange.location.empty() && startsWithNoCase(text, "location:")) {
    exchange.location = std::string(trimBlanks(text.substr(9)));
  } else if (startsWithNoCase(text, "retry-after:")) {
    exchange.retryAfter = std::string(trimBlanks(text.substr(12)));
  } else if (startsWithNoCase(text, "etag:")) {
    exchange.etag = std::string(trimBlanks(text.substr(5)));
  } else if (startsWithNoCase(text, "last-modified:")) {
    exchange.lastModified = std::string(trimBlanks(text.substr(14)));
  } else if (startsWithNoCase(text, "content-range:")) {
    exchange.contentRange = std::string(trimBlanks(text.substr(14)));
  } else if (startsWithNoCase(text, "content-encoding:")) {
    exchange.contentEncoding = std::string(trimBlanks(text.substr(17)));
  } else if (startsWithNoCase(text, "date:")) {
    exchange.date = std::string(trimBlanks(text.substr(5)));
  } else if (startsWithNoCase(text, "http/")) {
    // A new response begins (after an interim one).
    exchange.location.clear();
    exchange.retryAfter.clear();
    exchange.etag.clear();
    exchange.lastModified.clear();
    exchange.contentRange.clear();
    exchange.contentEncoding.clear();
    exchange.date.clear();
  }
}

// The blank line that ends a response's headers: follow a redirect, wait for
// the final response after an interim one, or hand the final one to the
// reader. False ends the transfer.
bool headersComplete(Exchange& exchange) {
  long status = 0;
  exchange.api->easyGetinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer; the real one follows
  exchange.headersDone = true;
  if (followedRedirectStatus(status) && !exchange.location.empty()) {
    // The body of a redirect is never read: it could be endless.
    exchange.redirected = true;
    exchange.redirectURL = resolveLocation(*exchange.api, *exchange.url, exchange.location);
    return false;
  }
  exchange.report->status = static_cast<int>(status);
  exchange.report->retryAfter = exchange.retryAfter;
  ResponseHead head;
  head.status = static_cast<int>(status);
  head.etag = exchange.etag;
  head.lastModified = exchange.lastModified;
  head.contentRange = exchange.contentRange;
  head.contentEncoding = exchange.contentEncoding;
  head.date = exchange.date;
  curl_off_t declared = -1;
  if (exchange.api->easyGetinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK) {
    head.declaredLength = declared;
  }
  long version = 0;
  exchange.api->easyGetinfo(exchange.easy, CURLINFO_HTTP_VERSION, &version);
  head.httpMajorVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
  auto accepted = exchange.reader->head(head);
  if (!accepted) {
    exchange.readerError = std::move(accepted.error());
    return false;
  }
  return true;
}

size_t onHeader(char* line, size_t size, size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const size_t length = size * count;
  if (exchange.headersDone) return length;  // trailers of a chunked body
  const std::string_view text(line, length);
  if (text != "\r\n" && text != "\n") {
    recordHeaderLine(exchange, text);
    return length;
  }
  return headersComplete(exchange) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const size_t length = size * count;
  if (!exchange.headersDone || exchange.redirected) return 0;
  auto written = exchange.reader->body(data, length);
  if (!written) {
    exchange.readerError = std::move(written.error());
    return 0;
  }
  return length;
}

struct ProxySetting {
  std::string proxy;    // "" when HTTPS is reached directly
  std::string noProxy;  // hosts reached directly even with a proxy
  const char* proxyVariable = "";
  const char* noProxyVariable = "";
};

ProxySetting proxyFromEnvironment() {
  ProxySetting setting;
  setting.proxy = firstSetting("HTTPS_PROXY", "https_proxy", &setting.proxyVariable);
  setting.noProxy = firstSetting("NO_PROXY", "no_proxy", &setting.noProxyVariable);
  return setting;
}

// What is wrong with `proxy` as libcurl would read it, or "" when nothing
// is. The parse is libcurl's own, with the flags it reads a proxy setting
// with, so that a value refused here is one libcurl would fail on.
std::string proxyProblem(const CurlApi& api, const std::string& proxy) {
  CURLU* handle = api.urlNew();
  if (handle == nullptr) return "";
  std::string problem;
  char* scheme = nullptr;
  char* port = nullptr;
  switch (api.urlSet(handle, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME)) {
    case CURLUE_OK: break;
    case CURLUE_NO_HOST: problem = "no host"; break;
    case CURLUE_BAD_PORT_NUMBER: problem = "the port is not a number from 1 to 65535"; break;
    default: problem = "not a proxy URL"; break;
  }
  if (problem.empty() && api.urlGet(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"};
    const std::string lower = asciiLower(scheme);
    if (std::ranges::find(kSchemes, lower) == std::end(kSchemes)) problem = "unsupported proxy scheme " + quote(lower);
  }
  if (problem.empty() && api.urlGet(handle, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr &&
      std::string_view(port) == "0") {
    problem = "the port is not a number from 1 to 65535";
  }
  if (scheme != nullptr) api.free(scheme);
  if (port != nullptr) api.free(port);
  api.urlCleanup(handle);
  return problem;
}

// Where the trusted roots come from, in the words of the variables that
// choose them, or libcurl's own default.
std::string trustSource(const CurlApi& api, CURL* easy) {
  std::string source;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = platformSetting(name);
    if (value == nullptr) continue;
    source += (source.empty() ? "" : " and ") + std::string(name) + " " + value;
  }
  if (!source.empty()) return source;
  const char* bundle = nullptr;
  api.easyGetinfo(easy, CURLINFO_CAINFO, &bundle);
  return bundle != nullptr && *bundle != '\0' ? "the system store " + std::string(bundle) : "the system store";
}

// The settings are read for every fetch but told once: they do not change
// during a run.
void traceSettings(const CurlApi& api, CURL* easy, const ProxySetting& proxy) {
  static bool told = false;
  if (told) return;
  told = true;
  if (proxy.proxy.empty()) {
    VANTREL_TRACE("no proxy (HTTPS_PROXY and https_proxy unset)");
  } else {
    VANTREL_TRACE("proxy " + maskURL(proxy.proxy) + " (" + proxy.proxyVariable + ")" +
                  (proxy.noProxy.empty()
                       ? std::string(", no exceptions")
                       : ", except for hosts in " + std::string(proxy.noProxyVariable) + " " + proxy.noProxy));
  }
  VANTREL_TRACE("trusted certificates: " + trustSource(api, easy));
}

// The host of `url` as libcurl reads it ("" when it cannot be read).
std::string hostOf(const CurlApi& api, const std::string& url) {
  CURLU* handle = api.urlNew();
  if (handle == nullptr) return "";
  std::string host;
  char* text = nullptr;
  if (api.urlSet(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      api.urlGet(handle, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
    host = text;
  }
  if (text != nullptr) api.free(text);
  api.urlCleanup(handle);
  return host;
}

// Whether libcurl sends a request for `url` through the proxy, by its own
// rule: a proxy is set and the host is not in the exception list.
bool proxyChosenFor(const CurlApi& api, const std::string& url, const ProxySetting& proxy) {
  return !proxy.proxy.empty() && !noProxyMatches(hostOf(api, url), proxy.noProxy);
}

// The addresses (ip:port) of the connections that a proxy answered a
// CONNECT on: a later request that libcurl sends over one of them again
// (and so reports no CONNECT answer for) went through the proxy too.
std::vector<std::string>& tunnelAddresses() {
  static std::vector<std::string> addresses;
  return addresses;
}

// The way one request really went, from what libcurl reports for its
// transfer: a new tunnel (a CONNECT answer), a connection made before and
// used again (the route of that connection), a direct connection, or, when
// no connection was made, the way libcurl was to go.
std::string requestRoute(const CurlApi& api, CURL* easy, const std::string& url, const ProxySetting& proxy) {
  long connectCode = 0;
  long newConnections = 0;
  long port = 0;
  const char* ip = nullptr;
  api.easyGetinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  api.easyGetinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
  api.easyGetinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  api.easyGetinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  const bool connected = ip != nullptr && *ip != '\0';
  const std::string address = connected ? std::string(ip) + ":" + std::to_string(port) : "";
  const std::string named = maskURL(proxy.proxy) + " (" + proxy.proxyVariable + ")";
  std::vector<std::string>& tunnels = tunnelAddresses();
  const bool knownTunnel = connected && std::ranges::find(tunnels, address) != tunnels.end();
  if (connectCode != 0 && connected && !knownTunnel) tunnels.push_back(address);
  const bool reused = connected && newConnections == 0;
  // A SOCKS proxy answers no CONNECT: its connections are told apart by
  // libcurl's rule alone.
  const bool socks = startsWithNoCase(proxy.proxy, "socks");
  if (socks && connected && proxyChosenFor(api, url, proxy)) {
    return "through proxy " + named + (reused ? ", reused connection" : ", new connection");
  }
  if (connectCode != 0 || (reused && knownTunnel)) {
    const std::string answer = " (CONNECT " + std::to_string(connectCode) + ")";
    return "through proxy " + named +
           (reused               ? ", reused tunnel"
            : connectCode >= 300 ? ", tunnel refused" + answer
                                 : ", new tunnel" + answer);
  }
  const std::string why = proxy.proxy.empty() ? std::string("HTTPS_PROXY and https_proxy unset")
                                              : "host in " + std::string(proxy.noProxyVariable) + " " + proxy.noProxy;
  if (connected) return "direct (" + why + (reused ? "), reused connection" : ")");
  // Nothing was reached: where libcurl was to go.
  return proxyChosenFor(api, url, proxy) ? "proxy " + named + " not reached" : "direct (" + why + ") not reached";
}

// One line per request: the way it went and how it went.
void traceRequest(const CurlApi& api, CURL* easy, const std::string& url, int64_t startedNs, const ProxySetting& proxy,
                  std::string_view outcome) {
  long status = 0;
  long version = 0;
  curl_off_t bytes = 0;
  api.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  api.easyGetinfo(easy, CURLINFO_HTTP_VERSION, &version);
  api.easyGetinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  const std::string protocol = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2"
                               : version == CURL_HTTP_VERSION_3 ? "HTTP/3"
                               : version != 0                   ? "HTTP/1.1"
                                                                : "no response";
  VANTREL_TRACE("GET " + maskURL(url) + " " + requestRoute(api, easy, url, proxy) + ": " + protocol +
                (status != 0 ? " " + std::to_string(status) : "") + ", " + std::to_string(bytes) + " bytes in " +
                traceDuration(startedNs, platformMonotonicNs()) + (outcome.empty() ? "" : ", ") + std::string(outcome));
}

// Every connection socket is close-on-exec: the launcher later starts the
// candidate check and hands its process over to the native tool, and a
// cached connection to the release host must reach neither.
int markSocketCloseOnExec(void*, curl_socket_t fd, curlsocktype) {
  platformSetCloseOnExec(fd);
  return CURL_SOCKOPT_OK;
}

void applySettings(const CurlApi& api, CURL* easy, const ProxySetting& proxy, const HttpsTimeLimits& limits,
                   char* errorBuffer) {
  const auto setLong = [&](CURLoption option, long value) { api.easySetopt(easy, option, value); };
  const auto setText = [&](CURLoption option, const char* value) { api.easySetopt(easy, option, value); };
  setText(CURLOPT_PROTOCOLS_STR, "https");
  setText(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setLong(CURLOPT_FOLLOWLOCATION, 0L);  // our code follows redirects, after the URL rule
  setLong(CURLOPT_HTTPGET, 1L);
  setLong(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  setLong(CURLOPT_SSL_VERIFYPEER, 1L);
  setLong(CURLOPT_SSL_VERIFYHOST, 2L);
  setLong(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  setLong(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  setLong(CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // Like other OpenSSL-based programs: SSL_CERT_FILE and SSL_CERT_DIR name
  // the trusted roots when set, which is how a private authority is added.
  if (const char* file = platformSetting("SSL_CERT_FILE")) {
    setText(CURLOPT_CAINFO, file);
    setText(CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = platformSetting("SSL_CERT_DIR")) {
    setText(CURLOPT_CAPATH, dir);
    setText(CURLOPT_PROXY_CAPATH, dir);
  }
  // An empty proxy and an empty exception list switch libcurl's own reading
  // of the environment off.
  setText(CURLOPT_PROXY, proxy.proxy.c_str());
  setText(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  setLong(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setLong(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
  setLong(CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(limits.expectContinueMs));
  setLong(CURLOPT_BUFFERSIZE, 64L * 1024);
  setLong(CURLOPT_NOPROGRESS, 1L);
  // Credentials come from our own netrc reading, per hop (see
  // applyCredentials); libcurl's own netrc reading knows neither the mode
  // rule nor the one origin they belong to.
  setLong(CURLOPT_NETRC, CURL_NETRC_IGNORED);
  setLong(CURLOPT_UNRESTRICTED_AUTH, 0L);
  api.easySetopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  api.easySetopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  api.easySetopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  api.easySetopt(easy, CURLOPT_SOCKOPTFUNCTION, &markSocketCloseOnExec);
}

// libcurl opens the bundle that SSL_CERT_FILE names itself, with a
// blocking open that no signal ends: a FIFO without a writer there would
// hang the launcher. Only what cannot be opened that way is refused here;
// every other failure is libcurl's to report.
Status requireRegularCertificateBundle() {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return {};
  auto opened = platformOpenRegularFile(file);
  if (!opened && !opened.error().is(ENOENT) && !opened.error().is(EACCES)) {
    return fail(std::move(opened.error()).wrap("SSL_CERT_FILE"));
  }
  return {};
}

enum class Expired { none, responseHeaders, request };

// How a libcurl result broke the transport, if it did. Only the connect
// limit is libcurl's own timeout; the others are ours.
TransportBreak transportBreakOf(CURLcode code, long proxyStatus) {
  if (proxyStatus >= 300) return TransportBreak::proxyRefused;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return TransportBreak::unresolved;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: return TransportBreak::connect;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return TransportBreak::reset;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return TransportBreak::streamReset;
    default: return TransportBreak::none;
  }
}

// A TLS handshake that failed because the connection under it closed or
// was reset, not because of anything TLS said: a proxy that closes the
// tunnel right after establishing it, a server that restarts. OpenSSL
// reports the end of the stream as a system-call error (or, in newer
// versions, as an unexpected end of file); a refused protocol or cipher
// comes back as an error of its own.
bool handshakeCutOff(CURLcode code, long osErrno, std::string_view detail) {
  if (code != CURLE_SSL_CONNECT_ERROR) return false;
  return osErrno == ECONNRESET || detail.find("SSL_ERROR_SYSCALL") != std::string_view::npos ||
         detail.find("unexpected eof") != std::string_view::npos;
}

CURLM* createMultiHandle(const CurlApi& api) {
  // libcurl opens a wake-up socket pair for the multi handle without
  // close-on-exec; it must not reach the candidate check or the native
  // tool, so whatever the creation opened is marked here.
  // What it opens takes the lowest free numbers; those are looked at
  // afterwards, which needs no listing of /proc (a container may not mount
  // it). Far more than the one pair or event descriptor it makes are watched.
  const std::vector<int> free = platformLowestFreeDescriptors(32);
  CURLM* multi = api.multiInit();
  for (int fd : free) {
    if (::fcntl(fd, F_GETFD) >= 0) platformSetCloseOnExec(fd);
  }
  return multi;
}

// How one transfer ended: with libcurl's result, or cut off by one of our
// time limits before libcurl had one.
struct TransferEnd {
  std::optional<CURLcode> result;
  Expired expired = Expired::none;
};

// Drives the transfer of `exchange` until libcurl reports it done or a time
// limit expires: the whole request's `deadline`, or the wait for the
// response headers. The handle leaves `multi` on every way out.
Result<TransferEnd> performTransfer(CURLM* multi, const Exchange& exchange, int64_t deadline,
                                    const HttpsTimeLimits& limits) {
  const CurlApi& api = *exchange.api;
  CURL* easy = exchange.easy;
  const int64_t started = platformMonotonicNs();
  api.multiAddHandle(multi, easy);
  TransferEnd end;
  for (;;) {
    int running = 0;
    const CURLMcode driven = api.multiPerform(multi, &running);
    if (driven != CURLM_OK) {
      api.multiRemoveHandle(multi, easy);
      return fail(requestError(*exchange.url, Error(asPhrase(api.multiStrerror(driven)))));
    }
    int queued = 0;
    while (CURLMsg* message = api.multiInfoRead(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) end.result = message->data.result;
    }
    if (end.result) break;
    const int64_t now = platformMonotonicNs();
    if (now >= deadline) {
      end.expired = Expired::request;
      break;
    }
    int64_t wake = deadline;
    if (!exchange.headersDone) {
      // libcurl marks the moment the request has gone out; the wait for
      // the response headers is counted from there.
      curl_off_t sentAfterUs = 0;
      api.easyGetinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs);
      if (sentAfterUs > 0) {
        const int64_t headerDeadline = started + sentAfterUs * 1000 + limits.responseHeaderMs * 1000000;
        if (now >= headerDeadline) {
          end.expired = Expired::responseHeaders;
          break;
        }
        wake = std::min(wake, headerDeadline);
      }
    }
    // Whatever ends libcurl's poll (its sockets, its own timers, the
    // interrupt wake-up polled beside them) is for the next perform to see.
    const int64_t waitNs = std::clamp<int64_t>(wake - now, 1000000, 1000000000);
    const auto pollTransfer = [&](int wakeFd, int timeoutMs) {
      curl_waitfd wakeUp{wakeFd, CURL_WAIT_POLLIN, 0};
      api.multiPoll(multi, wakeFd >= 0 ? &wakeUp : nullptr, wakeFd >= 0 ? 1 : 0, timeoutMs, nullptr);
      return true;
    };
    if (platformWaitUnlessInterrupted(pollTransfer, now + waitNs) == WaitEnd::interrupt) {
      api.multiRemoveHandle(multi, easy);
      return fail(requestError(*exchange.url, interruptedError()));
    }
  }
  // Removing an unfinished transfer abandons it and closes its connection.
  api.multiRemoveHandle(multi, easy);
  return end;
}

// The error of a transfer that one of our time limits cut off.
Error timeLimitError(Expired expired, const Exchange& exchange, const HttpsTimeLimits& limits) {
  if (expired == Expired::request) {
    return requestError(
        *exchange.url,
        Error("whole-request time limit of " + describeDuration(limits.requestMs) + " exceeded", ETIMEDOUT));
  }
  exchange.report->transport = TransportBreak::stall;
  return requestError(*exchange.url, Error("no response headers within " + describeDuration(limits.responseHeaderMs) +
                                               " of sending the request",
                                           ETIMEDOUT));
}

// Where the redirect of request number `sent` leads, once the URL rule and
// the redirect limit allow it.
Result<std::string> redirectTarget(const Exchange& exchange, int sent) {
  const std::string& target = exchange.redirectURL;
  if (target.empty()) {
    return fail(
        requestError(*exchange.url, Error("failed to parse Location header " + quote(maskURL(exchange.location)))));
  }
  // The refusal's own text repeats the URL that the request error names.
  if (!validateURLScheme(target))
    return fail(requestError(target, Error("refusing unsafe redirect to a non-https URL")));
  if (sent > maxRedirects) return fail(requestError(target, Error("too many redirects")));
  return target;
}

// libcurl's result for a transfer that was neither cut off nor redirected,
// as the request's outcome; the report learns how the transport broke.
Status transferStatus(const Exchange& exchange, CURLcode code, const ProxySetting& proxy, const HttpsTimeLimits& limits,
                      const char* errorBuffer) {
  const CurlApi& api = *exchange.api;
  FetchReport& outcome = *exchange.report;
  const std::string& current = *exchange.url;
  if (code == CURLE_OK) {
    if (!exchange.headersDone) {
      outcome.transport = TransportBreak::stall;
      return fail(requestError(current, Error("response ended before its headers")));
    }
    return {};
  }
  long connectCode = 0;
  api.easyGetinfo(exchange.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  outcome.transport = transportBreakOf(code, connectCode);
  outcome.proxyStatus = static_cast<int>(connectCode);
  long osErrno = 0;
  api.easyGetinfo(exchange.easy, CURLINFO_OS_ERRNO, &osErrno);
  if (handshakeCutOff(code, osErrno, errorBuffer)) outcome.transport = TransportBreak::tunnelClosed;
  std::string detail = asPhrase(errorBuffer[0] != '\0' ? errorBuffer : api.easyStrerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    detail = "connection not established within " + describeDuration(limits.connectMs);
    osErrno = ETIMEDOUT;
  }
  // The cause says what the reader can change: the proxy that was in the
  // way, that there was none, or which certificates were trusted.
  const bool unreached =
      code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT;
  const bool throughProxy = connectCode != 0 || proxyChosenFor(api, current, proxy);
  if (throughProxy && (unreached || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY || connectCode >= 300)) {
    detail = "proxyconnect " + maskURL(proxy.proxy) + " (" + proxy.proxyVariable + "): " + detail;
  } else if (unreached) {
    // The two ways to the release that need no route to this host.
    const std::string waysOut = "; without a route to it, set " + std::string(releaseMirrorVariable) +
                                " to a mirror, or " + offlineVariable + "=1 with " + releaseMirrorVariable +
                                " naming a directory that holds the release)";
    detail += proxy.proxy.empty()
                  ? " (no proxy is set" + waysOut
                  : " (reached directly: " + std::string(proxy.noProxyVariable) + " lists the host" + waysOut;
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
    detail += " (trusted certificates: " + trustSource(api, exchange.easy) + ")";
  }
  // libcurl's text may repeat the proxy setting as given, password and all.
  if (!proxy.proxy.empty()) {
    for (size_t at = detail.find(proxy.proxy); at != std::string::npos; at = detail.find(proxy.proxy, at + 1)) {
      detail.replace(at, proxy.proxy.size(), maskURL(proxy.proxy));
    }
  }
  // libcurl's text repeats host names and proxy settings from outside.
  return fail(requestError(current, Error(escapeNonPrintable(detail), static_cast<int>(osErrno))));
}

// The host (lower-cased) and port of `url` as libcurl reads it, the port
// filled in from the scheme when the URL names none; "" when it cannot be
// read.
std::string originOf(const CurlApi& api, const std::string& url) {
  CURLU* handle = api.urlNew();
  if (handle == nullptr) return "";
  std::string origin;
  char* host = nullptr;
  char* port = nullptr;
  if (api.urlSet(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      api.urlGet(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      api.urlGet(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host != nullptr &&
      port != nullptr) {
    origin = asciiLower(host) + ":" + port;
  }
  if (host != nullptr) api.free(host);
  if (port != nullptr) api.free(port);
  api.urlCleanup(handle);
  return origin;
}

// Sets or clears the credentials for the request about to go to `url`: they
// go only where they belong, whatever the hop before had. True when they go.
bool applyCredentials(const CurlApi& api, CURL* easy, const std::string& url, const OriginCredentials* credentials,
                      const std::string& credentialOrigin) {
  const bool belongs = credentials != nullptr && !credentialOrigin.empty() && originOf(api, url) == credentialOrigin;
  if (credentials != nullptr) {
    VANTREL_TRACE((belongs ? "credentials go with GET " : "credentials withheld from GET ") + maskURL(url) +
                  (belongs ? "" : ": not the host and port they belong to"));
  }
  if (belongs) {
    api.easySetopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    api.easySetopt(easy, CURLOPT_USERNAME, credentials->login.c_str());
    api.easySetopt(easy, CURLOPT_PASSWORD, credentials->password.c_str());
  } else {
    api.easySetopt(easy, CURLOPT_USERNAME, static_cast<const char*>(nullptr));
    api.easySetopt(easy, CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
  }
  return belongs;
}

// The request headers of one fetch, held for as long as libcurl may read
// them.
class HeaderList {
 public:
  HeaderList(const CurlApi& api, const std::vector<std::string>& lines) : api_(api) {
    for (const std::string& line : lines) {
      curl_slist* longer = api_.slistAppend(list_, line.c_str());
      if (longer == nullptr) {
        complete_ = false;
        break;
      }
      list_ = longer;
    }
  }
  ~HeaderList() {
    if (list_ != nullptr) api_.slistFreeAll(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool complete() const { return complete_; }
  curl_slist* list() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
  bool complete_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------

Status validateProxySetting() {
  const ProxySetting setting = proxyFromEnvironment();
  if (setting.proxy.empty()) return {};
  // Without libcurl nothing can be fetched anyway; the fetch says why.
  auto loaded = curlApi();
  if (!loaded) return {};
  const std::string problem = proxyProblem(**loaded, setting.proxy);
  if (problem.empty()) return {};
  return fail("invalid " + std::string(setting.proxyVariable) + ": " + problem + ": " + quote(maskURL(setting.proxy)));
}

bool isTransientHTTPStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

HttpsClient::~HttpsClient() {
  if (!curlLibraryLoaded()) return;
  auto api = curlApi();
  if (easy_ != nullptr) (*api)->easyCleanup(static_cast<CURL*>(easy_));
  if (multi_ != nullptr) (*api)->multiCleanup(static_cast<CURLM*>(multi_));
}

Status HttpsClient::get(const std::string& url, ResponseReader& reader, FetchReport* report,
                        const RequestOptions& options) {
  FetchReport unused;
  FetchReport& outcome = report != nullptr ? *report : unused;
  outcome = FetchReport();
  if (auto allowed = validateURLScheme(url); !allowed) return allowed;
  auto loaded = curlApi();
  if (!loaded) return fail(loaded.error());
  const CurlApi& api = **loaded;
  if (multi_ == nullptr) multi_ = createMultiHandle(api);
  if (easy_ == nullptr) easy_ = api.easyInit();
  if (multi_ == nullptr || easy_ == nullptr) return fail(requestError(url, Error("cannot initialise libcurl")));
  auto* multi = static_cast<CURLM*>(multi_);
  auto* easy = static_cast<CURL*>(easy_);

  if (auto bundle = requireRegularCertificateBundle(); !bundle) return fail(requestError(url, bundle.error()));
  const HttpsTimeLimits limits = httpsClientTimeLimits;
  const ProxySetting proxy = proxyFromEnvironment();
  char errorBuffer[CURL_ERROR_SIZE];
  api.easyReset(easy);
  applySettings(api, easy, proxy, limits, errorBuffer);
  if (traceEnabled()) traceSettings(api, easy, proxy);
  const HeaderList headers(api, options.headers);
  if (!headers.complete()) return fail(requestError(url, Error("cannot initialise libcurl")));
  if (headers.list() != nullptr) api.easySetopt(easy, CURLOPT_HTTPHEADER, headers.list());
  const std::string credentialOrigin =
      options.credentials != nullptr ? originOf(api, options.credentials->origin) : std::string();

  const int64_t deadline = platformMonotonicNs() + limits.requestMs * 1000000;
  std::string current = url;
  for (int sent = 1;; ++sent) {
    Exchange exchange;
    exchange.api = &api;
    exchange.easy = easy;
    exchange.reader = &reader;
    exchange.url = &current;
    exchange.report = &outcome;
    errorBuffer[0] = '\0';
    api.easySetopt(easy, CURLOPT_URL, current.c_str());
    outcome.credentialsSent = applyCredentials(api, easy, current, options.credentials, credentialOrigin);
    api.easySetopt(easy, CURLOPT_HEADERDATA, &exchange);
    api.easySetopt(easy, CURLOPT_WRITEDATA, &exchange);

    const int64_t started = platformMonotonicNs();
    auto end = performTransfer(multi, exchange, deadline, limits);
    Status result = [&]() -> Status {
      if (!end) return fail(std::move(end.error()));
      if (exchange.readerError) return fail(std::move(*exchange.readerError));
      if (end->expired != Expired::none) return fail(timeLimitError(end->expired, exchange, limits));
      if (exchange.redirected) return {};
      return transferStatus(exchange, *end->result, proxy, limits, errorBuffer);
    }();
    if (traceEnabled()) {
      traceRequest(api, easy, current, started, proxy,
                   // The request's own error repeats its URL, query and all.
                   !result ? "failed: " + (result.error().cause() != nullptr ? result.error().cause()->message()
                                                                             : result.error().message())
                   : exchange.redirected ? "redirect to " + maskURL(exchange.redirectURL)
                                         : std::string());
    }
    if (!result || !exchange.redirected) return result;
    auto target = redirectTarget(exchange, sent);
    if (!target) return fail(std::move(target.error()));
    current = std::move(*target);
  }
}

HttpsClient& httpsOnlyClient() {
  // Built on first use rather than at start-up: a warm launch never asks.
  static HttpsClient client;
  return client;
}

}  // namespace vantrel
