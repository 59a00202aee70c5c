// Bounded downloads: one URL into one file, refused when the body is larger
// than a byte limit, by the declared length and by what actually arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/limits.h"  // maxReleaseArchiveSize, the archive's bound
#include "core/error.h"
#include "core/sha256.h"
#include "release/https_client.h"

namespace vantrel {

/// "HTTP <status> for <rawURL>", the URL with its password masked: the
/// error of a response that is not the file asked for.
std::string httpStatusError(int status, const std::string& rawURL);

/// Fetches `rawURL` into `dest` through the shared client. On success `dest`
/// holds the complete body and is closed (not synced). On failure `dest`
/// does not exist, unless the failure came before it was created: the URL
/// rule, a limit of zero or less ("invalid compressed archive safety limit"),
/// a transport error (returned unchanged), a status other than 200
/// ("HTTP <status> for <rawURL>") and a declared length over the limit
/// ("release archive exceeds the <maxBytes>-byte compressed safety limit")
/// all leave it untouched. A body of exactly `maxBytes` bytes is accepted;
/// at most `maxBytes` + 1 bytes are ever read. While the body arrives and
/// standard error is a terminal, a progress meter is drawn there. `report`,
/// when given, is filled in for the retry decision (see HttpsClient::get).
[[nodiscard]] Status httpGetWithLimit(const std::string& rawURL, const std::string& dest, int64_t maxBytes,
                                      FetchReport* report = nullptr, const RequestOptions& options = {});

/// httpGetWithLimit with maxReleaseArchiveSize.
[[nodiscard]] Status httpGet(const std::string& rawURL, const std::string& dest, FetchReport* report = nullptr,
                             const RequestOptions& options = {});

/// Told, on the thread that writes a body into its file, what the file
/// holds, so that a reader on another thread can follow the file as it grows.
class ArrivalObserver {
 public:
  virtual ~ArrivalObserver() = default;
  /// The file was created or emptied for a body from its first byte.
  virtual void begun() = 0;
  /// The file holds the body's first `bytes` bytes, all written.
  virtual void written(int64_t bytes) = 0;
  /// The body is complete: the file holds all of it and nothing more.
  virtual void completed() = 0;
  /// An attempt or a write failed: whatever comes next may not continue
  /// what the file held.
  virtual void broken() = 0;
};

/// httpGetWithLimit over several attempts that go on where a broken one
/// left off. An attempt that breaks after some bytes arrived keeps them
/// when the response that began the body declared its length and carried a
/// validator (see resumeValidator). The next attempt then asks for the rest
/// ("Range: bytes=N-" with "If-Range: <validator>") and continues only on a
/// 206 that is exactly the rest (see partialResponseProblem) and whose body
/// brings exactly the bytes of its range, counted as they arrive; a 200 is
/// taken as a new body from byte 0, and anything else (a 416 included)
/// makes the attempt drop the held bytes and ask again for the whole file
/// into an empty one. The size limit counts the whole file across attempts;
/// the time limits are those of each request.
class ResumableDownload {
 public:
  ResumableDownload(std::string rawURL, std::string dest, int64_t maxBytes, RequestOptions options = {});
  /// Removes `dest` unless an attempt completed it.
  ~ResumableDownload();
  ResumableDownload(const ResumableDownload&) = delete;
  ResumableDownload& operator=(const ResumableDownload&) = delete;

  /// One attempt, with the results of httpGetWithLimit; on success `dest`
  /// holds the complete body and is closed. `report` says, besides what
  /// HttpsClient::get fills in, whether a failed attempt left more bytes to
  /// resume from than it found (FetchReport::progressed).
  [[nodiscard]] Status attempt(FetchReport& report);

  /// Bytes in `dest` that the next attempt would resume from.
  int64_t resumableBytes() const;

  /// Once an attempt has completed `dest`: the SHA-256 of its bytes, taken
  /// as they were written, across every attempt since the body last began
  /// from its first byte. Empty before that, or when a write or libcrypto
  /// failed on the way; only a read of the file can tell then.
  std::optional<Digest> arrivedDigest() const;

  /// From the next attempt on, `observer` (which must outlive the
  /// download) is told what the file holds as each attempt writes it.
  void observe(ArrivalObserver* observer) { observer_ = observer; }

 private:
  class Reader;
  struct Body;
  Status request(FetchReport& report, int64_t from, bool& restart);

  std::string rawURL_;
  std::string dest_;
  int64_t maxBytes_;
  RequestOptions options_;
  std::string validator_;  // the If-Range value; "" when the body cannot be resumed
  int64_t total_ = -1;     // the length the response that began the body declared
  bool completed_ = false;
  std::optional<Digest> arrived_;
  std::unique_ptr<Body> body_;
  ArrivalObserver* observer_ = nullptr;
};

/// httpGetWithLimit for a file on disk instead of a URL: `source` is copied
/// into `dest` under the same limit and with the same results, the size of
/// `source` standing in for the declared length. Errors of reading `source`
/// come back unchanged (see readFileAsResponse). On success `arrived`, when
/// given, gets the digest of the copy as ResumableDownload::arrivedDigest
/// gives it.
[[nodiscard]] Status copyWithLimit(const std::string& source, const std::string& dest, int64_t maxBytes,
                                   std::optional<Digest>* arrived = nullptr);

}  // namespace vantrel
