#include "release/http_get.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "archive/limits.h"
#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/trace.h"
#include "release/content_range.h"
#include "release/file_response.h"
#include "release/https_client.h"
#include "release/progress.h"

namespace vantrel {

std::string httpStatusError(int status, const std::string& rawURL) {
  return "HTTP " + std::to_string(status) + " for " + escapeNonPrintable(maskURL(rawURL));
}

namespace {

// The file a body goes into, written through a fixed buffer and never
// beyond one byte past the limit, counted across every response that adds to
// it, and hashed as it is written.
class BodyFile {
 public:
  BodyFile(const std::string& dest, int64_t maxBytes) : dest_(dest), maxBytes_(maxBytes) {}

  bool isOpen() const { return file_.isOpen(); }
  int64_t size() const { return written_; }
  void observe(ArrivalObserver* observer) { observer_ = observer; }

  /// Creates `dest`, or empties it, for a body from its first byte.
  Status begin() {
    buffered_ = 0;
    written_ = 0;
    // A body from its first byte gets a digest of its own. Without
    // libcrypto there is none; the file is then read for it, which reports
    // the same failure.
    hasher_.reset();
    if (auto hasher = Sha256::create()) hasher_.emplace(std::move(*hasher));
    flushed_ = 0;
    if (file_.isOpen()) {
      if (observer_ != nullptr) observer_->broken();
      if (auto emptied = file_.truncate(0); !emptied) return emptied;
      auto rewound = file_.seek(0, SEEK_SET);
      if (!rewound) return fail(std::move(rewound.error()));
      if (observer_ != nullptr) observer_->begun();
      return {};
    }
    auto file = platformOpen(dest_, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    if (observer_ != nullptr) observer_->begun();
    return {};
  }

  Status append(const char* data, size_t size) {
    // Reading stops one byte past the limit: an endless body cannot fill the
    // disk, and one byte more than allowed is enough to refuse it.
    const int64_t room = maxBytes_ + 1 - written_;
    const size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(size)));
    for (size_t offset = 0; offset < take;) {
      const size_t piece = std::min(take - offset, buffer_.size() - buffered_);
      std::copy_n(data + offset, piece, buffer_.data() + buffered_);
      buffered_ += piece;
      offset += piece;
      if (buffered_ == buffer_.size()) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
    }
    written_ += static_cast<int64_t>(take);
    if (written_ > maxBytes_) return fail(compressedLimitMessage(maxBytes_));
    return {};
  }

  Status flush() {
    if (buffered_ == 0) return {};
    auto wrote = file_.writeAll(buffer_.data(), buffered_);
    // The digest covers exactly the bytes the file holds. After a failed
    // write nobody can say what it holds, and only a read of it can tell.
    if (wrote && hasher_) {
      hasher_->update(buffer_.data(), buffered_);
    } else {
      hasher_.reset();
    }
    if (observer_ != nullptr) {
      flushed_ += static_cast<int64_t>(buffered_);
      if (wrote) {
        observer_->written(flushed_);
      } else {
        observer_->broken();
      }
    }
    buffered_ = 0;
    return wrote;
  }

  Status close() { return file_.close(); }

  /// The SHA-256 of everything written since begin(), once the body is
  /// complete and flushed; empty when a write failed or libcrypto did.
  std::optional<Digest> finishDigest() {
    if (!hasher_) return std::nullopt;
    auto digest = hasher_->finish();
    hasher_.reset();
    if (!digest) return std::nullopt;
    return *digest;
  }

 private:
  const std::string& dest_;
  const int64_t maxBytes_;
  File file_;
  std::array<char, 128 * 1024> buffer_;
  size_t buffered_ = 0;
  int64_t written_ = 0;
  int64_t flushed_ = 0;  // bytes in the file, all written
  std::optional<Sha256> hasher_;
  ArrivalObserver* observer_ = nullptr;
};

// Streams the body into `dest`. The file is created only once the response
// has passed the status and declared-length checks.
class FileReader final : public ResponseReader {
 public:
  FileReader(const std::string& rawURL, const std::string& dest, int64_t maxBytes)
      : rawURL_(rawURL), dest_(dest), maxBytes_(maxBytes), file_(dest, maxBytes) {}

  Status head(const ResponseHead& response) override {
    if (response.status != 200) return fail(httpStatusError(response.status, rawURL_));
    if (response.declaredLength > maxBytes_) return fail(compressedLimitMessage(maxBytes_));
    if (auto begun = file_.begin(); !begun) return begun;
    meter_.start(response.declaredLength);
    return {};
  }

  Status body(const char* data, size_t size) override {
    const int64_t before = file_.size();
    Status appended = file_.append(data, size);
    meter_.advance(file_.size() - before);
    return appended;
  }

  bool created() const { return file_.isOpen(); }

  /// The end of the copy: whatever is buffered goes out, the file is closed,
  /// and on any failure it is removed. `copy` is the outcome of the fetch;
  /// on success `arrived`, when given, gets the digest of what was written.
  Status complete(Status copy, std::optional<Digest>* arrived) {
    if (copy) copy = file_.flush();
    Status closed = file_.close();
    if (!copy || !closed) {
      meter_.abandon();
      // Tidying up after the error that is returned: a partial body that
      // cannot be removed changes nothing the caller could do.
      ignoreError(platformRemove(dest_));
      return copy ? closed : copy;  // a close error is dropped after a copy error
    }
    meter_.finish();
    if (arrived != nullptr) *arrived = file_.finishDigest();
    return {};
  }

 private:
  const std::string& rawURL_;
  const std::string& dest_;
  const int64_t maxBytes_;
  BodyFile file_;
  ProgressMeter meter_;
};

// One transfer of a body into `dest` through a FileReader; `origin` is what
// a status message names.
Status transferInto(const std::string& origin, const std::string& dest, int64_t maxBytes,
                    const std::function<Status(ResponseReader&)>& transfer, std::optional<Digest>* arrived = nullptr) {
  if (maxBytes <= 0) return fail("invalid compressed archive safety limit");
  auto reader = std::make_unique<FileReader>(origin, dest, maxBytes);
  Status transferred = transfer(*reader);
  // head() comes before any success, so no file means an error that came
  // before the file was created: it stays untouched.
  if (!reader->created()) return transferred;
  return reader->complete(std::move(transferred), arrived);
}

}  // namespace

Status httpGetWithLimit(const std::string& rawURL, const std::string& dest, int64_t maxBytes, FetchReport* report,
                        const RequestOptions& options) {
  if (auto allowed = validateURLScheme(rawURL); !allowed) return allowed;
  return transferInto(rawURL, dest, maxBytes,
                      [&](ResponseReader& reader) { return httpsOnlyClient().get(rawURL, reader, report, options); });
}

Status httpGet(const std::string& rawURL, const std::string& dest, FetchReport* report, const RequestOptions& options) {
  return httpGetWithLimit(rawURL, dest, maxReleaseArchiveSize, report, options);
}

// ---------------------------------------------------------------------------

struct ResumableDownload::Body {
  Body(const std::string& dest, int64_t maxBytes) : file(dest, maxBytes) {}
  BodyFile file;
  ProgressMeter meter;
};

// The reader of one request: it continues the body when the response is
// the rest of it, and takes a 200 as a new body from its first byte.
class ResumableDownload::Reader final : public ResponseReader {
 public:
  Reader(ResumableDownload& owner, int64_t from) : owner_(owner), from_(from) {}

  Status head(const ResponseHead& response) override {
    Body& body = *owner_.body_;
    if (from_ > 0 && (response.status == 206 || response.status == 416)) {
      const std::string problem = partialResponseProblem(response, from_, owner_.total_, owner_.validator_);
      if (problem.empty()) {
        VANTREL_TRACE("206 continues the archive at byte " + std::to_string(from_));
        rest_ = owner_.total_ - from_;
        body.meter.start(owner_.total_, from_);
        return {};
      }
      return startAgain("the response to a range from byte " + std::to_string(from_) + " of " +
                        std::to_string(owner_.total_) + " is not the rest of the archive: " + problem);
    }
    if (response.status != 200) return fail(httpStatusError(response.status, owner_.rawURL_));
    if (response.declaredLength > owner_.maxBytes_) return fail(compressedLimitMessage(owner_.maxBytes_));
    if (from_ > 0) VANTREL_TRACE("200 instead of a range: the archive starts again from byte 0");
    if (auto begun = body.file.begin(); !begun) return begun;
    // Without a declared total the next attempt could not tell that a range
    // ends where the body does.
    owner_.validator_ = response.declaredLength >= 0 ? resumeValidator(response) : "";
    owner_.total_ = response.declaredLength;
    body.meter.start(response.declaredLength);
    return {};
  }

  Status body(const char* data, size_t size) override {
    Body& body = *owner_.body_;
    // The rest is counted as it arrives, whether or not its length was
    // declared: not one byte beyond it is written.
    if (rest_ >= 0 && static_cast<int64_t>(size) > rest_ - received_) {
      return startAgain("the 206 sends more than the " + std::to_string(rest_) + " bytes of its range");
    }
    received_ += static_cast<int64_t>(size);
    const int64_t before = body.file.size();
    Status appended = body.file.append(data, size);
    body.meter.advance(body.file.size() - before);
    return appended;
  }

  /// The transfer ended as HTTP says it is complete. A 206 that ended short
  /// of its range without a break is no rest of the file either.
  void ended() {
    if (rest_ >= 0 && received_ < rest_) {
      ignoreError(startAgain("the 206 ended after " + std::to_string(received_) + " of the " + std::to_string(rest_) +
                             " bytes of its range"));
    }
  }

  bool restart() const { return restart_; }

 private:
  // The held bytes are of no use with this response: the caller asks for
  // the whole file again, within the same attempt; the error's text is
  // never shown.
  Status startAgain(const std::string& why) {
    VANTREL_TRACE(why + ": asking for the whole file again");
    restart_ = true;
    return fail("the response does not continue the body");
  }

  ResumableDownload& owner_;
  const int64_t from_;
  int64_t rest_ = -1;  // the bytes a continuing 206 must bring; -1 for a body from byte 0
  int64_t received_ = 0;
  bool restart_ = false;
};

ResumableDownload::ResumableDownload(std::string rawURL, std::string dest, int64_t maxBytes, RequestOptions options)
    : rawURL_(std::move(rawURL)), dest_(std::move(dest)), maxBytes_(maxBytes), options_(std::move(options)) {}

ResumableDownload::~ResumableDownload() {
  if (completed_ || !body_ || !body_->file.isOpen()) return;
  // A partial body is of no use to anyone once the transfer is given up;
  // failing to remove it changes nothing the caller could do.
  ignoreError(body_->file.close());
  ignoreError(platformRemove(dest_));
}

int64_t ResumableDownload::resumableBytes() const {
  if (!body_ || !body_->file.isOpen() || validator_.empty() || total_ < 0) return 0;
  return body_->file.size();
}

Status ResumableDownload::request(FetchReport& report, int64_t from, bool& restart) {
  RequestOptions options = options_;
  if (from > 0) {
    VANTREL_TRACE("resuming the archive at byte " + std::to_string(from) + " of " + std::to_string(total_) +
                  " (If-Range " + cutText(validator_, maxShownTextBytes) + ")");
    options.headers.push_back("Range: bytes=" + std::to_string(from) + "-");
    options.headers.push_back("If-Range: " + validator_);
  }
  Reader reader(*this, from);
  Status result = httpsOnlyClient().get(rawURL_, reader, &report, options);
  if (result) reader.ended();
  restart = reader.restart();
  return result;
}

Status ResumableDownload::attempt(FetchReport& report) {
  if (auto allowed = validateURLScheme(rawURL_); !allowed) return allowed;
  if (maxBytes_ <= 0) return fail("invalid compressed archive safety limit");
  if (!body_) body_ = std::make_unique<Body>(dest_, maxBytes_);
  body_->file.observe(observer_);
  const int64_t before = resumableBytes();
  bool restart = false;
  Status result = request(report, before, restart);
  if (restart) {
    // The server would not continue the body: it is fetched again from its
    // first byte, into an empty file.
    validator_.clear();
    total_ = -1;
    if (auto emptied = body_->file.begin(); !emptied) return emptied;
    result = request(report, 0, restart);
  }
  Status flushed = body_->file.isOpen() ? body_->file.flush() : Status();
  if (result && flushed) {
    if (auto closed = body_->file.close(); !closed) {
      if (observer_ != nullptr) observer_->broken();
      return closed;
    }
    completed_ = true;
    body_->meter.finish();
    arrived_ = body_->file.finishDigest();
    if (observer_ != nullptr) observer_->completed();
    return {};
  }
  body_->meter.abandon();
  if (observer_ != nullptr) observer_->broken();
  // A write that failed leaves the file short of the bytes counted: going
  // on from there would resume at the wrong offset, and the cause is local,
  // so it is what the attempt reports, not the break that came with it.
  if (!flushed) {
    report.transport = TransportBreak::none;
    return flushed;
  }
  report.progressed = resumableBytes() > before;
  if (body_->file.size() > 0) {
    VANTREL_TRACE(resumableBytes() > 0
                      ? "keeping " + std::to_string(resumableBytes()) + " bytes of the archive to resume from"
                  : total_ < 0 ? "the archive cannot be resumed: its response declared no length"
                               : "the archive cannot be resumed: its response had no strong ETag or Last-Modified");
  }
  return result;
}

std::optional<Digest> ResumableDownload::arrivedDigest() const { return arrived_; }

Status copyWithLimit(const std::string& source, const std::string& dest, int64_t maxBytes,
                     std::optional<Digest>* arrived) {
  return transferInto(
      source, dest, maxBytes, [&](ResponseReader& reader) { return readFileAsResponse(source, reader); }, arrived);
}

}  // namespace vantrel
