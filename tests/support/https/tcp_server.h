// A TCP server on 127.0.0.1 with one thread per connection: the base of the
// local release host and of the CONNECT proxy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vantrel::testing {

class TcpServer {
 public:
  /// Runs on a thread of its own for each accepted connection; the server
  /// closes `fd` once it returns.
  using Handler = std::function<void(int fd)>;

  /// Listens on 127.0.0.1:`port` (0: a free port) and starts accepting.
  /// Throws when it cannot listen.
  TcpServer(int port, Handler handler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }

  /// Accepts no more connections, shuts every open one down and waits for
  /// every handler to return. Idempotent.
  void stop();

  /// Waits `ms` milliseconds, or less when the server stops; true when the
  /// server is still running afterwards. Handlers sleep through this.
  bool pause(int64_t ms);
  bool stopping();

 private:
  struct Connection {
    int fd;
    bool done = false;
    std::thread thread;
  };

  void acceptLoop();
  void reapLocked(std::list<Connection>& finished);

  int listenFd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

/// Connects to 127.0.0.1:`port`; -1 on failure.
int connectLoopback(int port);

/// A port on 127.0.0.1 where nothing listens (it did a moment ago), for
/// connections that must be refused.
int closedLoopbackPort();

/// For the standalone programs: blocks SIGINT and SIGTERM in the calling
/// thread (call it before any server starts, so that its threads inherit
/// the mask), and later waits for one of them.
void blockTerminationSignals();
void waitForTerminationSignal();

}  // namespace vantrel::testing
