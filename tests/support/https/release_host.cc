/*
 * Serves release files over HTTPS and bends the answers as tests ask. Each connection that
 * TcpServer hands to serve() carries one request: the TLS handshake, reading up to the blank line,
 * recording the request, then respond(), which picks a rule, chooses a BodySource, adjusts it for
 * a range, and sends head and body. Rules, counters and recorded requests are shared with the
 * test's calls under mutex_; respond() copies its rule under that lock and does its network I/O
 * without it.
 */
#include "support/https/release_host.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "support/https/tcp_server.h"

namespace vantrel::testing {
namespace {

constexpr size_t kMaxRequestBytes = 64 * 1024;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Keeps the status line complete for a rule that sets a code not listed here.
    default: return "Status";
  }
}

bool writeAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    // SSL_write takes an int, so one call gets at most 1 MiB; the loop also copes with a call that
    // accepts less than it was offered.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Accepts decimal digits only: an empty text, a sign or a space gives nullopt, which callers treat
// as "not understood".
std::optional<int64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Where a body comes from: a file, a text, or an endless run of bytes.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual int64_t size() const = 0;  // -1: endless
  // Returns 0 at the end of the body; respond() then stops sending.
  virtual size_t read(char* buffer, size_t size) = 0;
  /// Moves past the first `count` bytes.
  virtual void skip(int64_t count) = 0;
};

class TextSource final : public BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  int64_t size() const override { return static_cast<int64_t>(text_.size()); }
  size_t read(char* buffer, size_t size) override {
    const size_t n = std::min(size, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  // Counts from the start of the text, not from the current position. The clamp keeps offset_
  // within the text, which the subtraction in read() relies on.
  void skip(int64_t count) override { offset_ = std::min(text_.size(), static_cast<size_t>(count)); }

 private:
  std::string text_;
  size_t offset_ = 0;
};

// Owns the descriptor it is given. The size is fixed at construction, so the declared length is
// the one fstat() saw.
class FileSource final : public BodySource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  size_t read(char* buffer, size_t size) override {
    const ssize_t n = ::read(fd_, buffer, size);
    // A read error looks like the end of the file to the caller.
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void skip(int64_t count) override { ::lseek(fd_, count, SEEK_SET); }

 private:
  int fd_;
  int64_t size_;
};

class EndlessSource final : public BodySource {
 public:
  int64_t size() const override { return -1; }
  size_t read(char* buffer, size_t size) override {
    std::memset(buffer, 'v', size);
    return size;
  }
  void skip(int64_t) override {}
};

// The value of the request's header `name` (any letter case), if it sent one.
std::optional<std::string> headerValue(const ReceivedRequest& request, std::string_view name) {
  for (const std::string& line : request.headers) {
    const size_t colon = line.find(':');
    // The colon must sit right after the name, so looking for "Range" skips "If-Range: ..." (colon
    // at 8, not 5). The first matching line wins.
    if (colon != name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    // A header sent without a value gives an empty string, distinct from nullopt for one not sent.
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

// N of "Range: bytes=N-", when the request asks for the rest of a file from N
// and If-Range, if sent, still names the file as `rule` describes it.
std::optional<int64_t> rangeToServe(const ReceivedRequest& request, const ResponseRule& rule) {
  const auto range = headerValue(request, "Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  // "bytes=5-" has 8 characters, so one is taken from position 6: "5". For "bytes=-" nothing is
  // left, and in "bytes=0-5,7-" the text between is no plain number; both mean no range, and the
  // whole file is served.
  const auto first = parseNumber(std::string_view(*range).substr(6, range->size() - 7));
  if (!first) return std::nullopt;
  if (const auto ifRange = headerValue(request, "If-Range")) {
    // If-Range needs a strong validator, so a weak tag (W/"...") does not match even when it is
    // equal to the rule's. A rule with neither tag nor date fails any If-Range.
    const bool strongMatch = !rule.etag.empty() && rule.etag.starts_with('"') && *ifRange == rule.etag;
    const bool dateMatch = !rule.lastModified.empty() && *ifRange == rule.lastModified;
    if (!strongMatch && !dateMatch) return std::nullopt;
  }
  return first;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), in the C locale's names.
std::string httpDate(time_t when) {
  struct tm fields {};
  ::gmtime_r(&when, &fields);
  char text[64];
  const size_t length = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  return std::string(text, length);
}

std::string base64(const std::string& text) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: "a:b" needs 4 + 1. The resize below drops the NUL, as the returned count leaves it
  // out.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  encoded.resize(static_cast<size_t>(n));
  return encoded;
}

}  // namespace

// Reads comma-separated items, "key" or "key=value", from left to right; a repeated key
// overwrites, except "header", which adds a line. `error` is set only when nullopt is returned.
std::optional<ResponseRule> parseResponseRule(std::string_view text, std::string& error) {
  ResponseRule rule;
  while (!text.empty()) {
    // The body takes all the remaining text, commas included, so it has to be the last item:
    // "status=200,body=a,b" gives the body "a,b".
    if (text.starts_with("body=")) {
      rule.body = std::string(text.substr(5));
      break;
    }
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Only the first "=" separates, so a value may contain more of them, but no value other than
    // the body's can contain a comma.
    const size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    const auto number = parseNumber(value);
    // Leaves the target alone and reports failure when the value is no number, so that "stop=" or
    // "stop=x" rejects the whole rule.
    const auto needNumber = [&](int64_t& target) {
      if (!number) return false;
      target = *number;
      return true;
    };
    int64_t status = 0;
    int64_t declared = 0;
    bool understood = true;
    if (key == "status") {
      understood = needNumber(status);
      rule.status = static_cast<int>(status);
    } else if (key == "location") {
      rule.location = std::string(value);
    } else if (key == "declared") {
      understood = needNumber(declared);
      rule.declaredLength = declared;
    } else if (key == "undeclared") {
      rule.declareLength = false;
    } else if (key == "stop") {
      understood = needNumber(rule.stopAfter);
    } else if (key == "endless") {
      rule.endless = true;
    } else if (key == "chunk") {
      understood = needNumber(rule.chunkBytes);
    } else if (key == "interval") {
      understood = needNumber(rule.chunkIntervalMs);
    } else if (key == "silent") {
      rule.silent = true;
    } else if (key == "header") {
      rule.headers.emplace_back(value);
    } else if (key == "delay") {
      understood = needNumber(rule.headerDelayMs);
    } else if (key == "etag") {
      rule.etag = std::string(value);
    } else if (key == "ranges") {
      rule.ranges = true;
    } else if (key == "cut") {
      understood = needNumber(rule.cutAt);
    } else {
      understood = false;
    }
    if (!understood) {
      error = "cannot read rule item \"" + std::string(item) + "\"";
      return std::nullopt;
    }
  }
  return rule;
}

ReleaseHost::ReleaseHost(Options options) : options_(std::move(options)) {
  certificates_ = ensureTestCertificates(options_.certDir);
  context_ = newServerContext(certificates_);
  // Started last: from here on connections can reach serve(), which needs context_.
  server_ = std::make_unique<TcpServer>(options_.port, [this](int fd) { serve(fd); });
}

ReleaseHost::~ReleaseHost() {
  // The server stops before the context is freed, because serve() creates its SSL objects from it.
  stop();
  SSL_CTX_free(context_);
}

void ReleaseHost::stop() { server_->stop(); }

int ReleaseHost::port() const { return server_->port(); }

std::string ReleaseHost::hostAndPort() const { return "127.0.0.1:" + std::to_string(port()); }

std::string ReleaseHost::url(const std::string& path) const { return "https://" + hostAndPort() + path; }

void ReleaseHost::setRule(const std::string& path, ResponseRule rule) {
  std::lock_guard lock(mutex_);
  rules_[path] = std::move(rule);
}

// With three hops from "/a", "/a" leads to "/a/1", that to "/a/2", and that to `finalURL`. Zero
// hops set no rule. Each rule is stored under its own lock, so a request in between can meet a
// partly built chain.
void ReleaseHost::setRedirectChain(const std::string& from, int hops, const std::string& finalURL) {
  for (int hop = 0; hop < hops; ++hop) {
    ResponseRule rule;
    rule.status = 302;
    rule.location = hop + 1 == hops ? finalURL : url(from + "/" + std::to_string(hop + 1));
    setRule(hop == 0 ? from : from + "/" + std::to_string(hop), rule);
  }
}

void ReleaseHost::requireBasicCredentials(const std::string& login, const std::string& password) {
  std::lock_guard lock(mutex_);
  requiredAuthorization_ = "Basic " + base64(login + ":" + password);
}

// Adds `times` copies behind those already queued for the path; respond() uses up one per request
// before it falls back to the setRule() rule.
void ReleaseHost::queueRule(const std::string& path, ResponseRule rule, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) queued_[path].push_back(rule);
}

// Leaves the required credentials, the counters and the recorded requests as they are.
void ReleaseHost::clearRules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  queued_.clear();
}

void ReleaseHost::releaseHeld() {
  std::lock_guard lock(mutex_);
  // A counter rather than a flag: one call frees every response held at that moment, while a
  // response held later waits for another call.
  ++releases_;
}

int ReleaseHost::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int ReleaseHost::requestCount(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const ReceivedRequest& request) {
    // The query is cut off before comparing, so `path` must be given without one.
    return request.target.substr(0, request.target.find('?')) == path;
  }));
}

// Counts body bytes that SSL_write accepted, not the head, summed over all requests for the path;
// the client may have received fewer.
int64_t ReleaseHost::bodyBytesSent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = bodyBytes_.find(path);
  return found == bodyBytes_.end() ? 0 : found->second;
}

int ReleaseHost::totalRequests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(requests_.size());
}

std::vector<ReceivedRequest> ReleaseHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ReleaseHost::serve(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the handshake, so a client that rejects the certificate still shows up here.
    ++connections_;
  }
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string received;
  char buffer[4096];
  size_t end = std::string::npos;
  // The size is checked before each read, so the buffer may pass the limit by less than one read.
  // A request without a blank line by then, or cut off earlier, is dropped unanswered and
  // unrecorded.
  while ((end = received.find("\r\n\r\n")) == std::string::npos && received.size() < kMaxRequestBytes) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    SSL_free(ssl);
    return;
  }
  ReceivedRequest request;
  size_t lineStart = 0;
  // `end` is where the last line's own CRLF starts, so a line end is found in every round. For
  // "GET /a HTTP/1.1", a CRLF and "A: b", the lines end at 15 and 21; 21 is `end`, and the next
  // start, 23, ends the loop.
  for (bool first = true; lineStart < end; first = false) {
    const size_t lineEnd = received.find("\r\n", lineStart);
    const std::string line = received.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (!first) {
      request.headers.push_back(line);
      continue;
    }
    const size_t space = line.find(' ');
    const size_t second = line.find(' ', space + 1);
    request.method = line.substr(0, space);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, giving two characters, "/a". Without a
    // second space the length wraps to a huge value and the rest of the line is taken.
    request.target = space == std::string::npos ? "" : line.substr(space + 1, second - space - 1);
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer, so a test can see a request whose response is still silent,
    // delayed or held.
    requests_.push_back(request);
  }
  respond(ssl, request, fd);
  SSL_free(ssl);
}

void ReleaseHost::respond(SSL* ssl, const ReceivedRequest& request, int fd) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  ResponseRule rule;
  std::string requiredAuthorization;
  {
    std::lock_guard lock(mutex_);
    requiredAuthorization = requiredAuthorization_;
    // A queued rule is used up here even if the request then ends in 401 or 405. With neither kind
    // of rule, the default one serves the file.
    if (auto queued = queued_.find(path); queued != queued_.end() && !queued->second.empty()) {
      rule = std::move(queued->second.front());
      queued->second.pop_front();
    } else if (auto found = rules_.find(path); found != rules_.end()) {
      rule = found->second;
    }
  }
  if (rule.silent) {
    // Holds the connection open without a word until the client gives up
    // or the host stops.
    char ignored[256];
    while (SSL_read(ssl, ignored, sizeof ignored) > 0) {
    }
    return;
  }
  if (rule.headerDelayMs > 0 && !server_->pause(rule.headerDelayMs)) return;

  std::unique_ptr<BodySource> source;
  // A missing header is an empty optional and compares unequal too. The rule is replaced whole, so
  // none of its other effects touch the 401; silence and delay have already been applied above.
  if (!requiredAuthorization.empty() && headerValue(request, "Authorization") != requiredAuthorization) {
    rule = ResponseRule();
    rule.status = 401;
    rule.headers.push_back("WWW-Authenticate: Basic realm=\"release mirror\"");
    source = std::make_unique<TextSource>("credentials required\n");
  } else if (request.method != "GET") {
    rule.status = 405;
    source = std::make_unique<TextSource>("method not allowed\n");
  } else if (rule.endless) {
    source = std::make_unique<EndlessSource>();
  } else if (rule.body) {
    source = std::make_unique<TextSource>(*rule.body);
  } else if (!rule.location.empty()) {
    source = std::make_unique<TextSource>("redirecting to " + rule.location + "\n");
  } else {
    std::string relative = path;
    if (!options_.prefix.empty() && relative.starts_with(options_.prefix)) {
      // Only the prefix is removed; a doubled slash that this may leave makes no difference to
      // open().
      relative = "/" + relative.substr(options_.prefix.size());
    }
    // No percent-decoding takes place: the path is looked up as it was sent, and one with a ".."
    // component after a slash is answered as not found.
    const bool escapes = relative.find("/../") != std::string::npos || relative.ends_with("/..");
    const int file = escapes ? -1 : ::open((options_.root + relative).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (file >= 0 && ::fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
      source = std::make_unique<FileSource>(file, static_cast<int64_t>(status.st_size));
    } else {
      if (file >= 0) ::close(file);
      // A status that the rule chose itself, such as 503, stays; only the text is the "not found"
      // one.
      if (rule.status == 200) rule.status = 404;
      source = std::make_unique<TextSource>("not found\n");
    }
  }

  // The body's first byte within the file: 0, or where a range begins.
  int64_t first = 0;
  int64_t length = source->size();
  std::string extra;
  // Ranges apply to plain successes of known size, so a rule's error status, a 404 or an endless
  // body is not turned into a 206.
  if (rule.ranges && rule.status == 200 && length >= 0) {
    if (const auto from = rangeToServe(request, rule)) {
      if (*from >= length) {
        rule.status = 416;
        extra = "Content-Range: bytes */" + std::to_string(length) + "\r\n";
        source = std::make_unique<TextSource>("");
        length = 0;
      } else {
        rule.status = 206;
        // The shifts falsify only this header: from 40 of 100 bytes with a start shift of 1 it
        // reads "bytes 41-99/100", while the body still begins at byte 40.
        extra = "Content-Range: bytes " + std::to_string(*from + rule.rangeStartShift) + "-" +
                std::to_string(length - 1) + "/" + std::to_string(length + rule.rangeTotalShift) + "\r\n";
        for (const std::string& line : rule.rangeHeaders) extra += line + "\r\n";
        // Replaced only now, after rangeToServe() compared If-Range with the original, so that the
        // partial answer can name a different file than the one matched.
        if (rule.rangeEtag) rule.etag = *rule.rangeEtag;
        if (rule.rangeLastModified) rule.lastModified = *rule.rangeLastModified;
        source->skip(*from);
        first = *from;
        length -= *from;
        // From 40 of 100 bytes, 60 remain: a shift of -10 sends 50 of them, a shift of 5 sends all
        // 60 and five "Z". Content-Range is already written and keeps its numbers, while
        // Content-Length follows the new size.
        if (rule.rangeLengthShift != 0) {
          // The rest of the file cut short, or with bytes of no file after it.
          std::string body(static_cast<size_t>(std::max<int64_t>(0, length + rule.rangeLengthShift)), 'Z');
          const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(body.size())));
          for (size_t filled = 0; filled < want;) {
            const size_t got = source->read(body.data() + filled, want - filled);
            if (got == 0) break;
            filled += got;
          }
          source = std::make_unique<TextSource>(body);
          length = static_cast<int64_t>(body.size());
        }
      }
    }
  }
  if (!rule.etag.empty()) extra += "ETag: " + rule.etag + "\r\n";
  if (!rule.lastModified.empty()) extra += "Last-Modified: " + rule.lastModified + "\r\n";
  if (std::none_of(rule.headers.begin(), rule.headers.end(),
                   [](const std::string& line) { return strncasecmp(line.c_str(), "Date:", 5) == 0; })) {
    extra += "Date: " + httpDate(::time(nullptr)) + "\r\n";
  }
  // cutAt is a position in the file, stopAfter a count of bytes sent: a cut at 50 lets a range
  // from 40 send 10 bytes, and a range from 60 none, only the head.
  if (rule.cutAt >= 0) rule.stopAfter = std::max<int64_t>(0, rule.cutAt - first);

  std::string head = "HTTP/1.1 " + std::to_string(rule.status) + " " + reasonPhrase(rule.status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  if (!rule.location.empty()) head += "Location: " + rule.location + "\r\n";
  for (const std::string& line : rule.headers) head += line + "\r\n";
  head += extra;
  // An endless body gets no length, not even a declared one; without it, the end of the connection
  // marks the end of the body.
  if (rule.declareLength && length >= 0) {
    head += "Content-Length: " + std::to_string(rule.declaredLength.value_or(length)) + "\r\n";
  }
  head += "\r\n";
  if (!writeAll(ssl, head.data(), head.size())) return;

  int64_t remaining = length < 0 ? INT64_MAX : length;
  if (rule.stopAfter >= 0) remaining = std::min(remaining, rule.stopAfter);
  std::vector<char> buffer(64 * 1024);
  int heldUntil = 0;  // the releaseHeld() call that lets a held response go on
  if (rule.held) {
    std::lock_guard lock(mutex_);
    // Taken after the head is sent, so a releaseHeld() call made before this point does not free
    // this response.
    heldUntil = releases_ + 1;
  }
  const auto released = [&] {
    std::lock_guard lock(mutex_);
    return releases_ >= heldUntil;
  };
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buffer.size())));
    // With chunks of 1000, a body of 2500 goes out as 1000, 1000 and 500, with a pause after the
    // first two only.
    if (rule.chunkBytes > 0) want = std::min(want, static_cast<size_t>(rule.chunkBytes));
    const size_t got = source->read(buffer.data(), want);
    if (got == 0 || !writeAll(ssl, buffer.data(), got)) return;
    {
      std::lock_guard lock(mutex_);
      bodyBytes_[path] += static_cast<int64_t>(got);
    }
    remaining -= static_cast<int64_t>(got);
    if (rule.chunkBytes > 0 && remaining > 0 && !server_->pause(rule.chunkIntervalMs)) return;
    // Reached after the first piece is sent, so a held client has the head and some body; once
    // released, the later pieces pass straight through.
    while (rule.held && remaining > 0 && !released()) {
      if (!server_->pause(5)) return;
    }
  }
  // A dropped connection ends without the TLS close, like a server that
  // died; every other response ends properly.
  if (rule.stopAfter >= 0) return;
  SSL_shutdown(ssl);
  // Waits for the client to close its side: closing with unread input would
  // reset the connection and could destroy the end of the response in
  // flight.
  ::shutdown(fd, SHUT_WR);
  pollfd waiting{fd, POLLIN, 0};
  char ignored[256];
  // The two seconds bound each wait, not the whole loop. The bytes are read raw, past the TLS
  // layer, since their content no longer matters.
  while (::poll(&waiting, 1, 2000) > 0 && ::read(fd, ignored, sizeof ignored) > 0) {
  }
}

}  // namespace vantrel::testing
