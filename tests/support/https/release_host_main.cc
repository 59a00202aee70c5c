// vantrel-release-host: the local release host as a program of its own, for
// the demo, the benchmarks and the system tests.
//
//   vantrel-release-host --root DIR --cert-dir DIR [--port N] [--prefix PATH]
//                        [--rule PATH=RULE]...
//
// Serves DIR over HTTPS on 127.0.0.1 with a certificate from the authority
// in DIR of --cert-dir ("ca.pem", generated when missing: give it to clients
// with SSL_CERT_FILE). Paths under --prefix (default: the pinned release's
// download path) are served from DIR with the prefix removed. Prints the
// port it listens on, then serves until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "release/identity.h"
#include "support/https/release_host.h"
#include "support/https/tcp_server.h"

namespace {

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "vantrel-release-host: %s\n"
               "usage: vantrel-release-host --root DIR --cert-dir DIR [--port N] [--prefix PATH] "
               "[--rule PATH=RULE]...\n"
               "RULE: status=N,location=URL,declared=N,undeclared,stop=N,endless,chunk=N,interval=MS,"
               "silent,delay=MS,header=LINE,etag=VALUE,ranges,cut=N,body=TEXT\n",
               message);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using vantrel::testing::ReleaseHost;
  using vantrel::testing::ResponseRule;
  ReleaseHost::Options options;
  options.prefix = vantrel::releaseDownloadPath();
  std::vector<std::pair<std::string, ResponseRule>> rules;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--root") {
      options.root = value;
    } else if (flag == "--cert-dir") {
      options.certDir = value;
    } else if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--prefix") {
      options.prefix = value;
    } else if (flag == "--rule") {
      const size_t equals = value.find('=');
      if (equals == std::string::npos) usage("a rule is PATH=RULE");
      std::string error;
      auto rule = vantrel::testing::parseResponseRule(value.substr(equals + 1), error);
      if (!rule) usage(error.c_str());
      rules.emplace_back(value.substr(0, equals), *rule);
    } else {
      usage(("unknown flag " + flag).c_str());
    }
  }
  if (options.root.empty() || options.certDir.empty()) usage("--root and --cert-dir are required");

  vantrel::testing::blockTerminationSignals();
  try {
    ReleaseHost host(options);
    for (auto& [path, rule] : rules) host.setRule(path, rule);
    std::printf("%d\n", host.port());
    std::fflush(stdout);
    vantrel::testing::waitForTerminationSignal();
    host.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantrel-release-host: %s\n", error.what());
    return 1;
  }
  return 0;
}
