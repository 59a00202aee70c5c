#include "release/http_get.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "archive/limits.h"
#include "core/platform_unix.h"
#include "core/text.h"
#include "release/file_response.h"
#include "release/https_client.h"
#include "release/progress.h"

namespace vantrel {
namespace {

// Streams the body into `dest` through a fixed buffer. The file is created
// only once the response has passed the status and declared-length checks.
class FileReader final : public ResponseReader {
 public:
  FileReader(const std::string& rawURL, const std::string& dest, int64_t maxBytes)
      : rawURL_(rawURL), dest_(dest), maxBytes_(maxBytes) {}

  Status head(const ResponseHead& response) override {
    if (response.status != 200) {
      return fail("HTTP " + std::to_string(response.status) + " for " + escapeNonPrintable(redactURL(rawURL_)));
    }
    if (response.declaredLength > maxBytes_) return fail(compressedLimitMessage(maxBytes_));
    auto file = platformOpen(dest_, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    meter_.start(response.declaredLength);
    return {};
  }

  Status body(const char* data, size_t size) override {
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
    meter_.advance(static_cast<int64_t>(take));
    if (written_ > maxBytes_) return fail(compressedLimitMessage(maxBytes_));
    return {};
  }

  bool created() const { return file_.isOpen(); }

  /// The end of the copy: whatever is buffered goes out, the file is closed,
  /// and on any failure it is removed. `copy` is the outcome of the fetch.
  Status complete(Status copy) {
    if (copy) copy = flush();
    Status closed = file_.close();
    if (!copy || !closed) {
      meter_.abandon();
      // Tidying up after the error that is returned: a partial body that
      // cannot be removed changes nothing the caller could do.
      ignoreError(platformRemove(dest_));
      return copy ? closed : copy;  // a close error is dropped after a copy error
    }
    meter_.finish();
    return {};
  }

 private:
  Status flush() {
    if (buffered_ == 0) return {};
    auto wrote = file_.writeAll(buffer_.data(), buffered_);
    buffered_ = 0;
    return wrote;
  }

  const std::string& rawURL_;
  const std::string& dest_;
  const int64_t maxBytes_;
  File file_;
  std::array<char, 128 * 1024> buffer_;
  size_t buffered_ = 0;
  int64_t written_ = 0;
  ProgressMeter meter_;
};

// One transfer of a body into `dest` through a FileReader; `origin` is what
// a status message names.
Status transferInto(const std::string& origin, const std::string& dest, int64_t maxBytes,
                    const std::function<Status(ResponseReader&)>& transfer) {
  if (maxBytes <= 0) return fail("invalid compressed archive safety limit");
  auto reader = std::make_unique<FileReader>(origin, dest, maxBytes);
  Status transferred = transfer(*reader);
  // head() comes before any success, so no file means an error that came
  // before the file was created: it stays untouched.
  if (!reader->created()) return transferred;
  return reader->complete(std::move(transferred));
}

}  // namespace

Status httpGetWithLimit(const std::string& rawURL, const std::string& dest, int64_t maxBytes, FetchReport* report) {
  if (auto allowed = validateURLScheme(rawURL); !allowed) return allowed;
  return transferInto(rawURL, dest, maxBytes,
                      [&](ResponseReader& reader) { return httpsOnlyClient().get(rawURL, reader, report); });
}

Status httpGet(const std::string& rawURL, const std::string& dest, FetchReport* report) {
  return httpGetWithLimit(rawURL, dest, maxReleaseArchiveSize, report);
}

Status copyWithLimit(const std::string& source, const std::string& dest, int64_t maxBytes) {
  return transferInto(source, dest, maxBytes,
                      [&](ResponseReader& reader) { return readFileAsResponse(source, reader); });
}

}  // namespace vantrel
