// An HTTP CONNECT proxy on 127.0.0.1 that forwards every tunnel to the one
// upstream it was started with (always 127.0.0.1:<upstream port>), whatever
// host the CONNECT line names. A launcher built for the real release host
// thereby reaches the local one exactly as a user behind a proxy would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::testing {

class TcpServer;

class ConnectProxy {
 public:
  /// Starts on `port` (0: a free port). Throws when it cannot.
  explicit ConnectProxy(int upstreamPort, int port = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  /// "http://127.0.0.1:<port>", the value for HTTPS_PROXY.
  std::string url() const;

  /// The targets of the CONNECT requests received, in order ("github.com:443").
  std::vector<std::string> connectTargets() const;
  int tunnelCount() const;
  /// The next `count` tunnels are closed right after "200 Connection
  /// established", before anything is relayed.
  void closeTunnelsOnceEstablished(int count);

  void stop();

 private:
  void serve(int fd);

  int upstreamPort_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  int closeOnceEstablished_ = 0;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace vantrel::testing
