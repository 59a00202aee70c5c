// The launcher's side of a child's wait when the launcher is asked to stop:
// a candidate-style child is killed and reaped, a mutation-style child gets
// the signal and is waited for, a deferral lets the child finish, and no
// child is started once an interrupt has arrived. Each case runs in a
// process of its own, which installs the handlers and is signalled for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"
#include "core/process_unix.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

struct WaitCase {
  const char* name;
  ChildInterrupt policy;
  // Run by /bin/sh -c in a directory of the test's own. A script that the
  // test signals creates "ready" once it runs (after its trap, if it sets
  // one); one that carries on then waits for "go", which the test creates
  // once it has sent the signal.
  const char* script;
  bool deferred;     // the wait runs under an InterruptDeferral
  bool signalFirst;  // the interrupt arrives before the child is started
  // What the wait gives.
  std::string expected;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Runs in the forked process: the wait's outcome as one line.
std::string runCase(const WaitCase& c, const std::string& directory) {
  if (::chdir(directory.c_str()) != 0) return "chdir failed";
  platformInstallInterruptHandlers();
  if (c.signalFirst) ::raise(SIGTERM);
  ChildCommand command;
  command.program = "/bin/sh";
  command.argv = {"/bin/sh", "-c", c.script};
  command.interrupt = c.policy;
  std::optional<InterruptDeferral> deferral;
  if (c.deferred) deferral.emplace();
  auto ran = platformRunChild(command);
  deferral.reset();
  std::string line;
  if (!ran) {
    line = "error " + ran.error().message() + (isInterruption(ran.error()) ? " (interruption)" : "");
  } else {
    line = describeChildExit(*ran) + (ran->interrupted ? " interrupted" : "");
  }
  return line + " pending " + std::to_string(interruptSignal());
}

pid_t firstChildOf(pid_t parent) {
  const auto children = testing::childrenOf(parent);
  return children.empty() ? 0 : children.front();
}

class ChildInterruptTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ChildInterruptTest, TheWaitDoesWhatThePolicySays) {
  const WaitCase& c = GetParam();
  testing::ScopedTempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::close(report[0]);
    const std::string line = runCase(c, dir.path());
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = 0;
  if (!c.signalFirst) {
    // The child runs its script: signal the runner.
    ASSERT_TRUE(testing::awaitPath(dir.at("ready"), 60000)) << "the child never started its script";
    child = firstChildOf(runner);
    ASSERT_NE(child, 0);
    ASSERT_EQ(::kill(runner, SIGTERM), 0);
    testing::writeFile(dir.at("go"), "");
  }
  std::string line;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(line, c.expected);
  // Whatever the policy, the child was reaped before the wait returned.
  if (child != 0) {
    EXPECT_NE(::kill(child, 0), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildInterruptTest,
    ::testing::Values(WaitCase{"KillPolicyKillsAndReaps", ChildInterrupt::kill, ": > ready; exec sleep 30", false,
                               false, "signal: killed interrupted pending 15"},
                      WaitCase{"ForwardPolicyPassesTheSignalOn", ChildInterrupt::forward, ": > ready; exec sleep 30",
                               false, false, "signal: terminated pending 15"},
                      WaitCase{"ForwardPolicyWaitsForAChildThatCarriesOn", ChildInterrupt::forward,
                               "trap '' TERM; : > ready; while [ ! -e go ]; do sleep 0.01; done; exit 4", false, false,
                               "exit status 4 pending 15"},
                      WaitCase{"ADeferralLetsTheChildFinish", ChildInterrupt::kill,
                               "trap '' TERM; : > ready; while [ ! -e go ]; do sleep 0.01; done; exit 0", true, false,
                               "exit status 0 pending 15"},
                      WaitCase{"NoChildStartsOnceInterrupted", ChildInterrupt::forward, "exit 0", false, true,
                               "error interrupted (interruption) pending 15"}),
    [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// The one wait, in a process of its own that installs the handlers. A
// deadline that ends a case is the point of that case.
struct PrimitiveCase {
  const char* name;
  std::string (*run)();
  const char* expected;
};

const char* endName(WaitEnd end) {
  switch (end) {
    case WaitEnd::ready: return "ready";
    case WaitEnd::deadline: return "deadline";
    case WaitEnd::interrupt: return "interrupt";
  }
  return "?";
}

int64_t soon() { return platformMonotonicNs() + 20'000'000; }

std::string inProcessOfItsOwn(std::string (*run)()) {
  const auto ran = testing::runIsolated(
      [] {
        platformInstallInterruptHandlers();
        return std::string();
      },
      run);
  return ran.ran ? ran.answer : ran.reason;
}

TEST(InterruptAwareWaitTest, EndsByTheDescriptorTheDeadlineOrAnInterrupt) {
  const PrimitiveCase cases[] = {
      {"a readable descriptor",
       [] {
         int fds[2];
         if (::pipe(fds) != 0 || ::write(fds[1], "x", 1) != 1) return std::string("pipe failed");
         return std::string(endName(platformWaitUnlessInterrupted(fds[0], 0)));
       },
       "ready"},
      {"a hung-up descriptor",
       [] {
         int fds[2];
         if (::pipe(fds) != 0) return std::string("pipe failed");
         ::close(fds[1]);
         return std::string(endName(platformWaitUnlessInterrupted(fds[0], 0)));
       },
       "ready"},
      {"the deadline", [] { return std::string(endName(platformWaitUnlessInterrupted(-1, soon()))); }, "deadline"},
      {"an interrupt received before the wait",
       [] {
         ::raise(SIGINT);
         return std::string(endName(platformWaitUnlessInterrupted(-1, 0)));
       },
       "interrupt"},
      {"an interrupt under a deferral does not end it",
       [] {
         InterruptDeferral deferral;
         ::raise(SIGINT);
         return std::string(endName(platformWaitUnlessInterrupted(-1, soon())));
       },
       "deadline"},
      {"each arrival ends one wait",
       [] {
         ::raise(SIGHUP);
         std::string ends = endName(platformWaitUnlessInterrupted(-1, 0, InterruptWake::arrival));
         ends += std::string(" ") + endName(platformWaitUnlessInterrupted(-1, soon(), InterruptWake::arrival));
         ::raise(SIGHUP);
         return ends + " " + endName(platformWaitUnlessInterrupted(-1, 0, InterruptWake::arrival));
       },
       "interrupt deadline interrupt"},
      {"an interrupt ends a wait over someone else's poll",
       [] {
         ::raise(SIGTERM);
         // The poll reports only what it was asked about; nothing of its own is ready.
         const auto poll = [](int, int) { return false; };
         return std::string(endName(platformWaitUnlessInterrupted(poll, 0)));
       },
       "interrupt"},
  };
  for (const PrimitiveCase& c : cases) EXPECT_EQ(inProcessOfItsOwn(c.run), c.expected) << c.name;
}

}  // namespace
}  // namespace vantrel
