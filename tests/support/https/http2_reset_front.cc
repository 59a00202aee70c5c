/*
 * Sits between a TLS client and a plain HTTP/2 server and forwards whole frames, so that it can
 * count requests and end chosen streams early. serve() owns one connection: it finishes the
 * handshake, opens the upstream socket, then loops over both sockets, collecting bytes in one
 * buffer per direction and letting eachCompleteFrame() hand out what is complete. The counters
 * under mutex_ are shared by all connections and the test; the stream sets belong to one serve()
 * call.
 */
#include "support/https/http2_reset_front.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

#include "support/https/tcp_server.h"

namespace vantrel::testing {
namespace {

// Sent once by the client ahead of its first frame. It has no frame header, so it must be taken
// off before frames are parsed.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeaderSize = 9;
constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kResetStream = 0x3;
constexpr uint8_t kWindowUpdate = 0x8;
constexpr uint8_t kEndStream = 0x1;
constexpr uint32_t kInternalError = 0x2;

struct Frame {
  uint32_t length;
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

// Needs at least kFrameHeaderSize bytes. The fields are big-endian: length bytes 0, 1, 0 give 256.
// The mask drops the reserved top bit of the stream number.
Frame frameAt(std::string_view bytes) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
  // fields.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return {byte(0) << 16 | byte(1) << 8 | byte(2), static_cast<uint8_t>(byte(3)), static_cast<uint8_t>(byte(4)),
          (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff};
}

// A frame whose payload is one 32-bit number (RST_STREAM, WINDOW_UPDATE).
std::string numberFrame(uint8_t type, uint32_t stream, uint32_t value) {
  const unsigned char bytes[] = {0,
                                 0,
                                 4,
                                 type,
                                 0,
                                 static_cast<unsigned char>(stream >> 24),
                                 static_cast<unsigned char>(stream >> 16),
                                 static_cast<unsigned char>(stream >> 8),
                                 static_cast<unsigned char>(stream),
                                 static_cast<unsigned char>(value >> 24),
                                 static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value)};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Takes the complete frames off the front of `buffer`, in order.
template <class Visit>
void eachCompleteFrame(std::string& buffer, Visit visit) {
  // The views given to `visit` point into `buffer`, so the frames are erased together after the
  // loop. With 30 bytes buffered and frames of 17 bytes, one is visited and 13 bytes wait for the
  // next read.
  size_t offset = 0;
  while (buffer.size() - offset >= kFrameHeaderSize) {
    const std::string_view rest = std::string_view(buffer).substr(offset);
    const Frame frame = frameAt(rest);
    if (rest.size() < kFrameHeaderSize + frame.length) break;
    visit(frame, rest.substr(0, kFrameHeaderSize + frame.length));
    offset += kFrameHeaderSize + frame.length;
  }
  buffer.erase(0, offset);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sendAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int selectHTTP2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                unsigned int offeredLength, void*) {
  // ALPN names carry a length byte in front. The array is static because the chosen name may point
  // into it after the function has returned.
  static const unsigned char kWanted[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kWanted, sizeof kWanted, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    // A client that does not offer h2 fails the handshake; there is no fallback to HTTP/1.1.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Http2ResetFront::Http2ResetFront(int upstreamPort, const TestCertificates& certificates)
    : upstreamPort_(upstreamPort), context_(newServerContext(certificates)) {
  // Set before the server starts, so that the first handshake already negotiates HTTP/2.
  SSL_CTX_set_alpn_select_cb(context_, &selectHTTP2, nullptr);
  server_ = std::make_unique<TcpServer>(0, [this](int fd) { serve(fd); });
}

Http2ResetFront::~Http2ResetFront() {
  stop();
  SSL_CTX_free(context_);
}

void Http2ResetFront::stop() { server_->stop(); }

std::string Http2ResetFront::hostAndPort() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void Http2ResetFront::resetNextStreams(int count) {
  std::lock_guard lock(mutex_);
  resetsLeft_ = count;
}

int Http2ResetFront::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int Http2ResetFront::resetCount() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

void Http2ResetFront::serve(int fd) {
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  const int upstream = SSL_accept(ssl) == 1 ? connectLoopback(upstreamPort_) : -1;
  if (upstream < 0) {
    SSL_free(ssl);
    return;
  }
  // Both directions go frame by frame, so that a frame of our own never
  // lands inside one of theirs.
  std::string fromClient;
  std::string fromServer;
  bool prefacePassed = false;
  std::set<uint32_t> seen;       // streams the server has answered
  std::set<uint32_t> resetting;  // headers passed on, the first DATA frame still to come
  std::set<uint32_t> dropped;    // reset: whatever else the server sends for them goes nowhere
  char buffer[64 * 1024];
  for (bool open = true; open;) {
    pollfd waiting[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted are invisible to poll(), which could then wait forever.
    // When poll() is skipped, revents stay 0 and only the client side is read this round.
    if (SSL_pending(ssl) == 0 && ::poll(waiting, 2, -1) < 0) break;
    if (SSL_pending(ssl) > 0 || waiting[0].revents != 0) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      fromClient.append(buffer, static_cast<size_t>(n));
      if (!prefacePassed && fromClient.size() >= kClientPreface.size()) {
        open = sendAll(upstream, std::string_view(fromClient).substr(0, kClientPreface.size()));
        fromClient.erase(0, kClientPreface.size());
        prefacePassed = true;
      }
      if (prefacePassed) {
        eachCompleteFrame(fromClient, [&](const Frame& frame, std::string_view bytes) {
          if (frame.type == kHeaders) {
            std::lock_guard lock(mutex_);
            ++requests_;
          }
          open = open && sendAll(upstream, bytes);
        });
      }
    }
    if (open && (waiting[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(upstream, buffer, sizeof buffer);
      if (n <= 0) break;
      fromServer.append(buffer, static_cast<size_t>(n));
      eachCompleteFrame(fromServer, [&](const Frame& frame, std::string_view bytes) {
        if (!open) return;
        if (dropped.contains(frame.stream)) {
          // The server still believes the client received these bytes;
          // giving the connection's window back keeps its other streams
          // flowing.
          if (frame.type == kData && frame.length > 0) {
            // Stream 0 addresses the connection's window; the frame's full payload length counts
            // against it, padding included.
            open = sendAll(upstream, numberFrame(kWindowUpdate, 0, frame.length));
          }
          return;
        }
        // Only the first HEADERS frame of a stream can claim a reset, so trailers do not use up a
        // second one.
        if (frame.type == kHeaders && frame.stream != 0 && seen.insert(frame.stream).second) {
          std::lock_guard lock(mutex_);
          if (resetsLeft_ > 0) {
            --resetsLeft_;
            resetting.insert(frame.stream);
          }
        }
        open = sendAll(ssl, bytes);
        // erase() returns 1 only for the first DATA frame of a marked stream. If that frame also
        // ends the stream, the response is complete and no reset is sent, though its claim on
        // resetsLeft_ stays spent.
        if (open && frame.type == kData && resetting.erase(frame.stream) == 1 && (frame.flags & kEndStream) == 0) {
          open = sendAll(ssl, numberFrame(kResetStream, frame.stream, kInternalError));
          dropped.insert(frame.stream);
          std::lock_guard lock(mutex_);
          ++resets_;
        }
      });
    }
  }
  ::close(upstream);
  SSL_free(ssl);
}

}  // namespace vantrel::testing
