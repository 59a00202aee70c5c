/*
 * Builds the fixed environment that tests run in, installs it in the current process, and undoes
 * later changes to single variables. adoptTestEnvironment() goes through environmentWith(), so
 * inherited and explicitly passed environments start out the same. ScopedEnvironment logs each
 * variable's earlier value before changing it and replays that log when destroyed.
 */
#include "support/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vantrel::testing {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& removed) {
  std::vector<std::string> environment = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "LC_ALL=C",
      "HOME=/proc/vantrel-test-home",
  };
  for (const std::string& entry : entries) {
    // The earlier entry goes and the new one lands at the end: adding "PATH=/x" leaves LC_ALL,
    // HOME, PATH. The last of several same-named entries therefore wins.
    std::erase_if(environment, [&](const std::string& earlier) { return nameOf(earlier) == nameOf(entry); });
    environment.push_back(entry);
  }
  // Removal comes last, so a name in both lists ends up absent.
  std::erase_if(environment, [&](const std::string& entry) {
    return std::find(removed.begin(), removed.end(), nameOf(entry)) != removed.end();
  });
  return environment;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void adoptTestEnvironment() {
  if (::clearenv() != 0) throw std::runtime_error("cannot clear the environment");
  for (const std::string& entry : environmentWith()) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  ::umask(022);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) throw std::runtime_error("cannot open the null device");
  // With standard input closed, open() returns 0 itself; closing that descriptor would undo the
  // work.
  if (null != STDIN_FILENO) {
    if (::dup2(null, STDIN_FILENO) < 0) throw std::runtime_error("cannot make the null device standard input");
    ::close(null);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // Backwards, so that a variable changed twice ends with its first value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvironment::remember(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The value is copied because a later setenv() may invalidate getenv()'s pointer; nullopt marks
  // a variable that was unset, as opposed to empty.
  saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnvironment::assign(const std::string& name, const char* value) {
  if (value != nullptr) {
    set(name, value);
  } else {
    unset(name);
  }
}

}  // namespace vantrel::testing
