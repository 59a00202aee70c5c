// The release's checksum manifest, "checksums.txt": one line per asset in
// the format of the common SHA-256 checksum tools, read strictly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"
#include "release/https_client.h"

namespace vantrel {

inline constexpr int64_t maxChecksumManifestSize = 1048576;

/// Asset name (exact, case-sensitive) to digest (64 lower-case hex digits).
using ChecksumManifest = std::map<std::string, std::string>;

/// Parses a manifest body. Lines end at line feeds and split into fields at
/// runs of Unicode white space; a line of exactly two fields is an entry
/// "digest name" (one leading "*" of the name dropped, the digest
/// lower-cased), every other line is skipped. Every entry must be valid,
/// whatever asset it names: "invalid SHA-256 checksum for <name>" (not 64
/// bytes), "invalid SHA-256 checksum for <name>: <hex error>", and
/// "conflicting SHA-256 checksums for <name>" (one name, two digests).
[[nodiscard]] Result<ChecksumManifest> parseChecksumManifest(std::string_view body);

/// Fetches `url` through the shared client (status 200 required: "HTTP
/// <status>"; at most maxChecksumManifestSize bytes: "checksums.txt
/// exceeds the 1 MiB safety limit") and parses it. `report`, when given, is filled in for the retry
/// decision (see HttpsClient::get).
[[nodiscard]] Result<ChecksumManifest> fetchChecksums(const std::string& url, FetchReport* report = nullptr,
                                                      const RequestOptions& options = {});

/// fetchChecksums for a file on disk: the same limit and parse; errors of
/// reading `path` come back unchanged (see readFileAsResponse).
[[nodiscard]] Result<ChecksumManifest> readChecksums(const std::string& path);

/// No error when the SHA-256 digest of the file at `path` equals `expected`
/// (either letter case): "invalid SHA-256 checksum length", "invalid
/// SHA-256 checksum: <hex error>", the file-system error unchanged, or
/// "checksum mismatch: expected <expected>, got <actual>".
[[nodiscard]] Status verifyChecksum(const std::string& path, const std::string& expected);

/// verifyChecksum for a digest already taken (`actual`), with the same
/// messages but those of reading a file.
[[nodiscard]] Status verifyDigest(const Digest& actual, const std::string& expected);

}  // namespace vantrel
