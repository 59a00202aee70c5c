// Environment variables changed for the length of a scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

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
