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
#include "support/processes.h"

namespace vantrel {
namespace {

struct WaitCase {
  const char* name;
  ChildInterrupt policy;
  const char* script;  // run by /bin/sh -c
  bool deferred;       // the wait runs under an InterruptDeferral
  bool signalFirst;    // the interrupt arrives before the child is started
  // What the wait gives.
  std::string expected;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Runs in the forked process: the wait's outcome as one line.
std::string runCase(const WaitCase& c) {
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

std::string commandLineOf(pid_t pid) { return testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline"); }

class ChildInterruptTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ChildInterruptTest, TheWaitDoesWhatThePolicySays) {
  const WaitCase& c = GetParam();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::close(report[0]);
    const std::string line = runCase(c);
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = 0;
  if (!c.signalFirst) {
    // The child has replaced the runner's image (its command line is no
    // longer the runner's): signal the runner.
    const std::string runnerCommand = commandLineOf(runner);
    for (int attempt = 0; attempt < 2000 && child == 0; ++attempt) {
      child = firstChildOf(runner);
      if (child != 0 && commandLineOf(child) == runnerCommand) child = 0;
      if (child == 0) platformSleepNs(1'000'000);
    }
    ASSERT_NE(child, 0);
    platformSleepNs(50'000'000);  // the shell has set its traps by now
    ASSERT_EQ(::kill(runner, SIGTERM), 0);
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
    ::testing::Values(WaitCase{"KillPolicyKillsAndReaps", ChildInterrupt::kill, "exec sleep 30", false, false,
                               "signal: killed interrupted pending 15"},
                      WaitCase{"ForwardPolicyPassesTheSignalOn", ChildInterrupt::forward, "exec sleep 30", false, false,
                               "signal: terminated pending 15"},
                      WaitCase{"ForwardPolicyWaitsForAChildThatCarriesOn", ChildInterrupt::forward,
                               "trap '' TERM; sleep 0.3; exit 4", false, false, "exit status 4 pending 15"},
                      WaitCase{"ADeferralLetsTheChildFinish", ChildInterrupt::kill, "trap '' TERM; sleep 0.3; exit 0",
                               true, false, "exit status 0 pending 15"},
                      WaitCase{"NoChildStartsOnceInterrupted", ChildInterrupt::forward, "exit 0", false, true,
                               "error interrupted (interruption) pending 15"}),
    [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantrel
