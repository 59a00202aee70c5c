/*
 * Lays out a throwaway package cache with its own TMPDIR and gives tests the means to fill it,
 * list it and read back what a child process reported. Construction creates both directories or
 * throws, so a test that gets a cache can write the executable straight away; the executable
 * itself is left to the test. Listings and reports also throw on failure instead of returning
 * something empty that could pass for a clean result.
 */
#include "mutation/mutation_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "lock/runtime_lock.h"
#include "support/files.h"

namespace vantrel::testing {

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& directory) {
  // Saved as an absolute path before the change; a relative one would mean another place
  // afterwards.
  auto current = absolutePath(".");
  if (!current) throw std::runtime_error(current.error().message());
  saved_ = *current;
  if (::chdir(directory.c_str()) != 0) throw std::runtime_error("chdir " + directory + " failed");
}

// A destructor has no way to report a failure, so the result is dropped on purpose.
ScopedWorkingDirectory::~ScopedWorkingDirectory() { (void)!::chdir(saved_.c_str()); }

MutationCache::MutationCache()
    : temporaryDirectory_(dir_.at("tmp")),
      versionDirectory_(dir_.at("cache/0.8.1")),
      executable_(versionDirectory_ + "/vantrel"),
      tmpdir_("TMPDIR", temporaryDirectory_.c_str()) {
  // The version directory needs the variant that creates parents, because "cache" does not exist
  // yet either.
  if (!platformMkdir(temporaryDirectory_, 0700) || !platformMkdirAll(versionDirectory_, 0755)) {
    throw std::runtime_error("cannot lay out the test cache in " + dir_.path());
  }
}

std::string MutationCache::lockPath() const { return versionDirectory_ + "/" + runtimeSetLockFileName; }

void MutationCache::writeExecutable(const std::string& content) const { writeFile(executable_, content, 0755); }

void MutationCache::installProgram(const std::string& program) const { writeExecutable(readFile(program)); }

std::vector<std::string> MutationCache::temporaryEntries() const {
  auto names = platformReadDirNames(temporaryDirectory_);
  if (!names) throw std::runtime_error(names.error().message());
  return *names;
}

std::vector<std::string> MutationCache::versionEntries() const {
  auto names = platformReadDirNames(versionDirectory_);
  if (!names) throw std::runtime_error(names.error().message());
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names->begin(), names->end());
  return *names;
}

StandinReport readStandinReport(const std::string& path) {
  // Values are hex, so an argument containing a newline or a space still fits on one line.
  const auto decoded = [](const std::string& text) {
    auto bytes = hexDecode(text);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return std::string(bytes->begin(), bytes->end());
  };
  StandinReport report;
  const std::string content = readFile(path);
  for (size_t pos = 0; pos < content.size();) {
    size_t end = content.find('\n', pos);
    // A last line without a newline is still read; `pos` then passes the end and stops the loop.
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    // A key with nothing after it is an empty value, so an empty argument is still counted.
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "arg") report.args.push_back(decoded(value));
    if (key == "env") report.env.push_back(decoded(value));
    if (key == "cwd") report.cwd = decoded(value);
  }
  return report;
}

}  // namespace vantrel::testing
