// File helpers for tests: write and read whole files, and a listing of a
// tree (names, types, modes, link counts, digests) to prove that an
// operation changed nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vantrel::testing {

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);  // lstat succeeds
/// Waits until `path` exists, woken by the kernel (inotify on its
/// directory) when an entry is created there; false when `timeoutMs` passes
/// first. For the readiness file another process creates once it has
/// reached a state: the deadline is only a bound.
bool awaitPath(const std::string& path, int64_t timeoutMs);
mode_t fileMode(const std::string& path);  // permission bits
/// One line per entry below `root`, sorted: relative name, type, mode, link
/// count, size, and the SHA-256 of regular files.
std::string treeListing(const std::string& root);
std::string sha256Hex(const std::string& data);

}  // namespace vantrel::testing
