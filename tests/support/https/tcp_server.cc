#include "support/https/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

namespace vantrel::testing {

TcpServer::TcpServer(int port, Handler handler) : handler_(std::move(handler)) {
  // A client that goes away mid-response must not take the process with it.
  ::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 128) != 0) {
    // Saved first because close() may overwrite errno. The destructor does not run when a
    // constructor throws, so the socket is closed here.
    const int error = errno;
    ::close(listenFd_);
    throw std::runtime_error("listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
  }
  // With port 0 the kernel picks the port at bind(), so the real number is read back.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The constructor returns once the acceptor runs: a test that forks next
  // must not copy a thread that is still being set up, whose locks (the
  // sanitizers' among them) the child would then wait on for ever.
  std::promise<void> started;
  std::future<void> running = started.get_future();
  acceptor_ = std::thread([this, &started] {
    started.set_value();
    acceptLoop();
  });
  running.wait();
}

TcpServer::~TcpServer() { stop(); }

void TcpServer::acceptLoop() {
  for (bool running = true; running;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken before locking and reaping, which may change errno.
    const int acceptError = errno;
    std::list<Connection> finished;
    {
      std::lock_guard lock(mutex_);
      reapLocked(finished);
      if (fd < 0) {
        // Interrupted or aborted accepts and a shortage of descriptors keep the loop going; any
        // other error ends it.
        running = !stopping_ && (acceptError == EINTR || acceptError == ECONNABORTED || acceptError == EMFILE ||
                                 acceptError == ENFILE);
      } else if (stopping_) {
        ::close(fd);
        running = false;
      } else {
        connections_.push_back(Connection{fd, false, {}});
        // List elements keep their address when others are added or removed, so the thread may
        // hold this reference. It needs mutex_ to set done, so the entry cannot be reaped before
        // its thread member is assigned.
        Connection& connection = connections_.back();
        connection.thread = std::thread([this, &connection] {
          handler_(connection.fd);
          std::lock_guard done(mutex_);
          // Closed under the lock: stop() never shuts down a number that has
          // already been reused for another descriptor.
          ::close(connection.fd);
          connection.fd = -1;
          connection.done = true;
        });
      }
    }
    for (Connection& old : finished) old.thread.join();
  }
}

void TcpServer::reapLocked(std::list<Connection>& finished) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    // splice() moves the node itself, which is why the following iterator is taken beforehand.
    if (it->done) finished.splice(finished.end(), connections_, it);
    it = next;
  }
}

void TcpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes the accept() and every blocked read and write.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  // Joined without the lock, which handler threads need to finish. Once the acceptor has ended,
  // nothing else adds or removes entries, so the list can be walked unlocked.
  if (acceptor_.joinable()) acceptor_.join();
  for (Connection& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  connections_.clear();
  ::close(listenFd_);
}

bool TcpServer::pause(int64_t ms) {
  std::unique_lock lock(mutex_);
  // The predicate ends the wait at once if the server has already stopped, and ignores spurious
  // wakeups.
  stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

bool TcpServer::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// The caller owns the returned descriptor and closes it.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int closedLoopbackPort() {
  const TcpServer closed(0, [](int) {});
  // The port is read before the destructor closes the listener.
  return closed.port();
}

namespace {

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForTerminationSignal() {
  const sigset_t signals = terminationSignals();
  int received = 0;
  // A blocked signal that arrived before this call stays pending, so sigwait() returns at once.
  sigwait(&signals, &received);
}

}  // namespace vantrel::testing
