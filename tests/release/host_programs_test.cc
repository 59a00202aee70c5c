// The release host and the proxy as the demo and the benchmarks start them:
// real processes that print their port and serve until SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "https_fixture.h"
#include "release/http_get.h"
#include "release/identity.h"
#include "support/files.h"
#include "support/processes.h"
#include "vantrel/build_config.h"

namespace vantrel {
namespace {

using testing::kReleasePath;

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Starts `argv` and reads the port line it prints.
Server start(const std::vector<std::string>& argv) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const testing::ExecVectors exec(argv, testing::environmentWith({}));
  Server server;
  server.pid = ::fork();
  if (server.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(exec.path(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  server.port = std::atoi(line.c_str());
  return server;
}

int stop(const Server& server) {
  ::kill(server.pid, SIGTERM);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostProgramsTest : public testing::HttpsTest {};

TEST_F(HostProgramsTest, ServeTheReleaseThroughTheProxyUntilStopped) {
  serve("checksums.txt", "listing\n");
  const std::string certs = dir_.at("program-certs");
  const Server host = start({VANTREL_TEST_RELEASE_HOST_PROGRAM, "--root", root_, "--cert-dir", certs, "--port", "0",
                             "--rule", "/gone=status=410,body=gone"});
  ASSERT_GT(host.port, 0);
  const Server proxy = start({VANTREL_TEST_CONNECT_PROXY_PROGRAM, "--upstream", std::to_string(host.port)});
  ASSERT_GT(proxy.port, 0);
  env_.set("SSL_CERT_FILE", certs + "/ca.pem");
  env_.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port));

  // Under the release path the root is served with the path removed.
  const std::string release = "https://" + std::string(build::kReleaseHost) + kReleasePath;
  ASSERT_TRUE(httpGetWithLimit(release + "checksums.txt", dir_.at("dest"), 100).has_value());
  EXPECT_EQ(testing::readFile(dir_.at("dest")), "listing\n");
  const std::string gone = "https://127.0.0.1:" + std::to_string(host.port) + "/gone";
  auto refused = httpGetWithLimit(gone, dir_.at("dest"), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "HTTP 410 for " + gone);

  EXPECT_EQ(stop(proxy), 0);
  EXPECT_EQ(stop(host), 0);
}

TEST_F(HostProgramsTest, RefuseRulesTheyCannotRead) {
  const auto run = testing::runProgram(
      {VANTREL_TEST_RELEASE_HOST_PROGRAM, "--root", root_, "--cert-dir", dir_.at("c"), "--rule", "/x=status=abc"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_TRUE(run.err.starts_with("vantrel-release-host: cannot read rule item \"status=abc\"\n")) << run.err;
}

}  // namespace
}  // namespace vantrel
