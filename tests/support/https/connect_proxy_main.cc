// vantrel-connect-proxy: the CONNECT proxy as a program of its own.
//
//   vantrel-connect-proxy --upstream PORT [--port N]
//
// Forwards every CONNECT tunnel to 127.0.0.1:PORT whatever host it names.
// Prints the port it listens on (HTTPS_PROXY=http://127.0.0.1:<port>), then
// serves until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/https/connect_proxy.h"
#include "support/https/tcp_server.h"

int main(int argc, char** argv) {
  int upstream = 0;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--upstream") {
      upstream = std::atoi(argv[i + 1]);
    } else if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else {
      upstream = 0;
      break;
    }
  }
  if (upstream <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: vantrel-connect-proxy --upstream PORT [--port N]\n");
    return 2;
  }
  vantrel::testing::blockTerminationSignals();
  try {
    vantrel::testing::ConnectProxy proxy(upstream, port);
    std::printf("%d\n", proxy.port());
    std::fflush(stdout);
    vantrel::testing::waitForTerminationSignal();
    proxy.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantrel-connect-proxy: %s\n", error.what());
    return 1;
  }
  return 0;
}
