// The first pass of the extraction, run on the archive while it arrives.
//
// A reader thread follows the archive file as the transfer writes it: it
// reads only bytes that the write path has reported in place, through its
// own descriptor, and waits where it has caught up. It reads the headers
// under the same limits and in the same order as the first pass, and writes
// nothing anywhere. Its verdict is set aside: the pipeline asks for it only
// after the archive's digest has matched, so every error keeps its place in
// the order. Anything that casts a doubt on the verdict sets it aside for
// good, and the first pass then reads the file as it would without it: a
// body that began again from its first byte, an attempt or a write that
// broke (a resumed transfer follows one), a member that ISA-L handed over
// to zlib, and a verdict that is an error (read again from the file, the
// error comes with the first pass's own message and chain).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/limits.h"
#include "core/error.h"
#include "core/platform_unix.h"
#include "release/http_get.h"

namespace vantrel {

class EarlyFirstPass final : public ArrivalObserver {
 public:
  EarlyFirstPass(std::string archivePath, archiveResourceLimits limits);
  /// Stops the reader, if it still runs, and waits for it.
  ~EarlyFirstPass() override;
  EarlyFirstPass(const EarlyFirstPass&) = delete;
  EarlyFirstPass& operator=(const EarlyFirstPass&) = delete;

  void begun() override;
  void written(int64_t bytes) override;
  void completed() override;
  void broken() override;

  /// After the transfer: the member names the reader found, in archive
  /// order, when they stand for the first pass's reading of the headers of
  /// the file as it is now; otherwise nothing, and `why` says what set them
  /// aside. Waits for the reader to finish.
  std::optional<std::vector<std::string>> verdict(std::string& why);

 private:
  class Follower;
  void setAside(const std::string& why);
  void follow();

  const std::string archivePath_;
  const archiveResourceLimits limits_;
  File file_;  // the reader's own descriptor of the archive
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  int64_t available_ = 0;       // bytes of the body in the file, all written
  int64_t wakeAt_ = INT64_MAX;  // the reader waits until available_ reaches this
  bool complete_ = false;       // the transfer ended with the whole body in the file
  bool started_ = false;
  std::string setAside_;  // why the verdict cannot be used; "" while it can
  bool finished_ = false;
  std::optional<Result<std::vector<std::string>>> found_;
  bool handedOver_ = false;
};

}  // namespace vantrel
