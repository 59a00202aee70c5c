// The environment of the test process and of every process a test starts:
// built by the test, never taken from the test runner.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

/// The environment every process of a test starts from, whatever the test
/// runner's environment holds: a fixed PATH, the C locale, and a HOME below
/// /proc, where nothing can be created, so that a launcher whose test names
/// no cache fails instead of using someone's real one. No other setting of
/// docs/settings.tsv is in it. `entries`
/// ("NAME=value") are added in order, each replacing an earlier entry of the
/// same name, and the names in `removed` are dropped. This is the one way a
/// test builds an environment; processes it starts without one inherit the
/// test process's own, which adoptTestEnvironment() made this one.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries = {},
                                         const std::vector<std::string>& removed = {});

/// This process's environment as it stands: what a process started by
/// inheritance gets.
std::vector<std::string> currentEnvironment();

/// Gives this process environmentWith({}) as its own environment, the umask
/// 022 and the null device as standard input, so that what the test runner
/// handed it (variables, locale, umask, a terminal) reaches neither the code
/// under test nor any process started by inheritance. The tests' main()
/// calls it before the first test.
void adoptTestEnvironment();

/// Sets or removes environment variables; on destruction every variable it
/// touched gets back the value it had before (removed when it had none), so
/// that no test leaves a variable behind for the next.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  /// One variable set to `value`, or removed when `value` is null.
  ScopedEnvironment(const std::string& name, const char* value) { assign(name, value); }
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  /// set() with a value, unset() with null.
  void assign(const std::string& name, const char* value);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantrel::testing
