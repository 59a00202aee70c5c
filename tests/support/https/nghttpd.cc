#include "support/https/nghttpd.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/https/tcp_server.h"

namespace vantrel::testing {

bool Nghttpd::installed() { return ::access(kProgram, X_OK) == 0; }

Nghttpd::Nghttpd(const std::string& docroot, const TestCertificates* certificates) {
  // nghttpd cannot report the port it was given by the kernel, so a free
  // port is found first; another process may take it meanwhile, then the
  // server exits and the next port is tried.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    {
      TcpServer probe(0, [](int) {});
      port_ = probe.port();
    }
    std::vector<std::string> args = {kProgram, "-a", "127.0.0.1", "-d", docroot};
    if (certificates == nullptr) args.emplace_back("--no-tls");
    args.push_back(std::to_string(port_));
    if (certificates != nullptr) {
      args.push_back(certificates->keyFile);
      args.push_back(certificates->certFile);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The server needs no setting, and gets none of the test's.
    char* const noEnvironment[] = {nullptr};
    const pid_t started = ::fork();
    if (started == 0) {
      ::execve(kProgram, argv.data(), noEnvironment);
      ::_exit(127);
    }
    for (int wait = 0; wait < 200; ++wait) {
      const int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        pid_ = started;
        break;
      }
      if (::waitpid(started, nullptr, WNOHANG) == started) break;  // the port was taken meanwhile
      ::usleep(10000);
    }
    if (pid_ < 0 && ::waitpid(started, nullptr, WNOHANG) == 0) {
      ::kill(started, SIGKILL);
      ::waitpid(started, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("nghttpd did not start");
}

Nghttpd::~Nghttpd() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace vantrel::testing
