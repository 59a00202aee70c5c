/*
 * Reads a checksum manifest into a table from file name to lower-case SHA-256 digest, and checks
 * files or computed digests against an expected value. A manifest fetched over HTTPS and one read
 * from disk both pass through the same in-memory reader, which caps the size, and then the same
 * parser. Both verification entry points normalise the expected digest first and share one
 * comparison.
 */
#include "release/manifest.h"

#include <utility>

#include "core/sha256.h"
#include "core/text.h"
#include "core/trace.h"
#include "release/file_response.h"
#include "release/http_get.h"
#include "release/https_client.h"

namespace vantrel {
namespace {

// Holds the body in memory, one byte past the limit at most: enough to tell
// a manifest that is too large without reading all of it.
class MemoryReader final : public ResponseReader {
 public:
  explicit MemoryReader(std::string url = "") : url_(std::move(url)) {}

  Status head(const ResponseHead& response) override {
    // Anything but 200 ends the fetch here, before any of an error page's body could be taken for
    // a manifest.
    if (response.status != 200) return fail(httpStatusError(response.status, url_));
    return {};
  }

  Status body(const char* data, size_t size) override {
    // Cannot wrap below zero: a call that leaves the text past the limit returns an error, which
    // ends the fetch, so each later call starts with at least one byte of room.
    const size_t room = static_cast<size_t>(maxChecksumManifestSize) + 1 - text.size();
    text.append(data, std::min(size, room));
    if (text.size() > static_cast<size_t>(maxChecksumManifestSize)) {
      return fail("checksums.txt exceeds the 1 MiB safety limit");
    }
    return {};
  }

  std::string text;

 private:
  std::string url_;  // what was asked for
};

}  // namespace

// One bad digest or conflict rejects the whole manifest, while an empty body gives an empty table,
// so a caller must still check that the name it needs is there.
Result<ChecksumManifest> parseChecksumManifest(std::string_view body) {
  ChecksumManifest table;
  size_t lineStart = 0;
  while (lineStart < body.size()) {
    size_t lineEnd = body.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = body.size();
    const auto fields = splitFields(body.substr(lineStart, lineEnd - lineStart));
    // For a last line without a newline this lands one past the end of the body, which ends the
    // loop.
    lineStart = lineEnd + 1;
    // Blank lines and lines without exactly two fields are skipped, not reported.
    if (fields.size() != 2) continue;

    std::string_view name = fields[1];
    // One leading asterisk, the binary-mode mark of sha256sum, is dropped: "*a.tar.gz" and
    // "a.tar.gz" share a key.
    if (name.starts_with('*')) name.remove_prefix(1);
    const std::string digest = unicodeLower(fields[0]);
    const std::string key(name);
    if (digest.size() != 64) return fail("invalid SHA-256 checksum for " + escapeNonPrintable(key));
    if (auto decoded = hexDecode(digest); !decoded) {
      return fail(std::move(decoded.error()).wrap("invalid SHA-256 checksum for " + escapeNonPrintable(key)));
    }
    const auto [entry, inserted] = table.emplace(key, digest);
    // A repeated name is accepted if its digest is the same; letter case does not matter, as both
    // were lowered.
    if (!inserted && entry->second != digest) {
      return fail("conflicting SHA-256 checksums for " + escapeNonPrintable(key));
    }
  }
  return table;
}

Result<ChecksumManifest> fetchChecksums(const std::string& url, FetchReport* report, const RequestOptions& options) {
  // The URL is checked before the client is involved, so a refused one causes no request.
  if (auto allowed = validateURLScheme(url); !allowed) return fail(allowed.error());
  MemoryReader reader(url);
  if (auto fetched = httpsOnlyClient().get(url, reader, report, options); !fetched) return fail(fetched.error());
  return parseChecksumManifest(reader.text);
}

Result<ChecksumManifest> readChecksums(const std::string& path) {
  MemoryReader reader;
  if (auto read = readFileAsResponse(path, reader); !read) return fail(read.error());
  return parseChecksumManifest(reader.text);
}

namespace {

// The expected digest in lower case, once it is one.
Result<std::string> wantedDigest(const std::string& expected) {
  std::string wanted = unicodeLower(expected);
  if (wanted.size() != 64) return fail("invalid SHA-256 checksum length");
  if (auto decoded = hexDecode(wanted); !decoded) {
    return fail(std::move(decoded.error()).wrap("invalid SHA-256 checksum"));
  }
  return wanted;
}

// Compares text, so the wanted digest must already have been through wantedDigest.
Status compareDigest(const Digest& digest, const std::string& wanted) {
  const std::string actual = hexEncode(digest);
  VANTREL_TRACE("SHA-256 expected " + wanted + ", found " + actual);
  if (actual != wanted) return fail("checksum mismatch: expected " + wanted + ", got " + actual);
  return {};
}

}  // namespace

Status verifyChecksum(const std::string& path, const std::string& expected) {
  // Checked before the file is hashed, so a malformed expected value fails without reading it.
  auto wanted = wantedDigest(expected);
  if (!wanted) return fail(std::move(wanted.error()));
  auto digest = fileSHA256(path);
  if (!digest) return fail(digest.error());
  return compareDigest(*digest, *wanted);
}

Status verifyDigest(const Digest& actual, const std::string& expected) {
  auto wanted = wantedDigest(expected);
  if (!wanted) return fail(std::move(wanted.error()));
  return compareDigest(actual, *wanted);
}

}  // namespace vantrel
