/*
 * Runs the tunnels of a small forward proxy: serve() takes one accepted connection from its
 * request head to the end of the tunnel, and relay() moves the bytes once both sockets are joined.
 * The accessors read the recorded targets while connections may still be adding to them, so
 * targets_ and closeOnceEstablished_ are touched only under mutex_.
 */
#include "support/https/connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/https/tcp_server.h"

namespace vantrel::testing {
namespace {

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. send() may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies both ways until both directions have ended; an end on one side is
// passed on as a half close, so that TLS close messages still get through.
void relay(int client, int upstream) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[64 * 1024];
  while (open[0] || open[1]) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || fds[side].revents == 0) continue;
      const int other = side == 0 ? upstream : client;
      const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0) return;  // reset or shut down: the tunnel is gone
        open[side] = false;
        // poll() skips negative descriptors; an ended side left in the set would report itself
        // ready again and again and keep the loop spinning.
        fds[side].fd = -1;
        ::shutdown(other, SHUT_WR);
      } else if (!sendAll(other, buffer, static_cast<size_t>(n))) {
        return;
      }
    }
  }
}

}  // namespace

// server_ is the last member, so the mutex and the list already exist when the first connection
// reaches serve().
ConnectProxy::ConnectProxy(int upstreamPort, int port)
    : upstreamPort_(upstreamPort), server_(std::make_unique<TcpServer>(port, [this](int fd) { serve(fd); })) {}

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::stop() { server_->stop(); }

int ConnectProxy::port() const { return server_->port(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::connectTargets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// Counts requests answered with 502 too, since a target is recorded before the upstream is tried.
int ConnectProxy::tunnelCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(targets_.size());
}

void ConnectProxy::closeTunnelsOnceEstablished(int count) {
  std::lock_guard lock(mutex_);
  closeOnceEstablished_ = count;
}

void ConnectProxy::serve(int fd) {
  std::string received;
  char buffer[4096];
  size_t end;
  while ((end = received.find("\r\n\r\n")) == std::string::npos && received.size() < 64 * 1024) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    received.append(buffer, static_cast<size_t>(n));
  }
  if (end == std::string::npos) return;
  const std::string line = received.substr(0, received.find("\r\n"));
  const size_t space = line.find(' ');
  const size_t second = line.find(' ', space + 1);
  if (space == std::string::npos || line.substr(0, space) != "CONNECT") {
    const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, refusal.data(), refusal.size());
    return;
  }
  bool closeAtOnce = false;
  {
    std::lock_guard lock(mutex_);
    // For "CONNECT github.com:443 HTTP/1.1" the spaces are at 7 and 22, so 14 characters are taken
    // from position 8.
    targets_.push_back(line.substr(space + 1, second - space - 1));
    closeAtOnce = closeOnceEstablished_ > 0;
    if (closeAtOnce) --closeOnceEstablished_;
  }
  const int upstream = connectLoopback(upstreamPort_);
  if (upstream < 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(fd, refusal.data(), refusal.size());
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (closeAtOnce) {
    sendAll(fd, established.data(), established.size());
    ::close(upstream);
    return;
  }
  // These bytes were read along with the head; relay() would never see them.
  const std::string early = received.substr(end + 4);  // the client may start its handshake at once
  if (sendAll(fd, established.data(), established.size()) && sendAll(upstream, early.data(), early.size())) {
    relay(fd, upstream);
  }
  ::close(upstream);
}

}  // namespace vantrel::testing
