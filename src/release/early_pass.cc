#include "release/early_pass.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "archive/extract.h"
#include "archive/gzip_stream.h"

namespace vantrel {

namespace {

// The bytes the reader waits for once it has caught up with the transfer.
constexpr int64_t kFollowStep = 1 << 20;

}  // namespace

// The archive as the reader sees it: the file up to the bytes reported in
// place, its end only once the transfer is complete.
class EarlyFirstPass::Follower final : public CompressedInput {
 public:
  explicit Follower(EarlyFirstPass& owner) : owner_(owner) {}

  Result<size_t> read(void* buffer, size_t size) override {
    int64_t available = 0;
    {
      std::unique_lock lock(owner_.mutex_);
      // Woken for a step of bytes at a time, not for every write: each wake
      // costs the writing thread a system call.
      owner_.wakeAt_ = offset_ + kFollowStep;
      owner_.changed_.wait(
          lock, [&] { return !owner_.setAside_.empty() || owner_.complete_ || owner_.available_ >= owner_.wakeAt_; });
      owner_.wakeAt_ = INT64_MAX;
      // The text is never shown: the verdict is set aside already.
      if (!owner_.setAside_.empty()) return fail("the early first pass was set aside");
      available = owner_.available_;
    }
    if (offset_ >= available) return 0;
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(available - offset_, static_cast<int64_t>(size)));
    auto got = owner_.file_.read(buffer, wanted);
    if (!got) return fail(std::move(got.error()));
    // Bytes reported in place that the file does not hold: someone else
    // changed it, and only the file as it is now may be judged.
    if (*got == 0) return fail("the archive file is shorter than the bytes written");
    offset_ += static_cast<int64_t>(*got);
    return *got;
  }

  Status rewind(int64_t offset) override {
    auto sought = owner_.file_.seek(static_cast<off_t>(offset), SEEK_SET);
    if (!sought) return fail(std::move(sought.error()));
    offset_ = offset;
    return {};
  }

 private:
  EarlyFirstPass& owner_;
  int64_t offset_ = 0;
};

EarlyFirstPass::EarlyFirstPass(std::string archivePath, archiveResourceLimits limits)
    : archivePath_(std::move(archivePath)), limits_(limits) {}

EarlyFirstPass::~EarlyFirstPass() {
  setAside("the download ended without it");
  if (reader_.joinable()) reader_.join();
}

void EarlyFirstPass::setAside(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (!setAside_.empty()) return;
    setAside_ = why;
  }
  changed_.notify_all();
}

void EarlyFirstPass::begun() {
  {
    std::lock_guard lock(mutex_);
    if (started_) {
      setAside_ = setAside_.empty() ? "the archive's transfer began again from its first byte" : setAside_;
    }
    if (started_ || !setAside_.empty()) {
      changed_.notify_all();
      return;
    }
    started_ = true;
  }
  // The reader's descriptor comes on top of what the download was given
  // room for: it is taken only with one to spare for the transfer.
  if (auto room = platformRequireFreeDescriptors(2, "the early first pass"); !room) {
    return setAside(room.error().message());
  }
  auto opened = platformOpen(archivePath_, O_RDONLY);
  if (!opened) return setAside("the archive file could not be opened for it: " + opened.error().message());
  file_ = std::move(*opened);
  // ISA-L is loaded here, on the thread that loads it for every other
  // reader, never on two threads at once.
  (void)isalInflateAvailable();
  // The reader takes no signal: an interrupt must reach the thread that acts
  // on it, which the reader's blocked signals leave as the only one.
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    reader_ = std::thread([this] { follow(); });
  } catch (const std::system_error& error) {
    setAside(std::string("no thread could be started for it: ") + error.what());
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void EarlyFirstPass::written(int64_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    available_ = bytes;
    wake = bytes >= wakeAt_;
  }
  if (wake) changed_.notify_all();
}

void EarlyFirstPass::completed() {
  {
    std::lock_guard lock(mutex_);
    complete_ = true;
  }
  changed_.notify_all();
}

void EarlyFirstPass::broken() { setAside("an attempt of the archive's transfer or a write of it broke off"); }

void EarlyFirstPass::follow() {
  Follower input(*this);
  bool handedOver = false;
  auto names = tarGzMemberNamesFrom(input, limits_, &handedOver);
  // Given back as soon as the reader is done: a later attempt of the
  // transfer, or the publication, may need it.
  ignoreError(file_.close());
  std::lock_guard lock(mutex_);
  found_.emplace(std::move(names));
  handedOver_ = handedOver;
  finished_ = true;
}

std::optional<std::vector<std::string>> EarlyFirstPass::verdict(std::string& why) {
  {
    std::lock_guard lock(mutex_);
    // A reader still waiting for bytes that will never come is let go.
    if (!complete_ && setAside_.empty()) setAside_ = "the archive's transfer did not complete";
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  if (!setAside_.empty()) {
    why = setAside_;
  } else if (!started_ || !finished_) {
    why = "the archive's transfer never began a body";
  } else if (handedOver_) {
    why = "ISA-L handed a member over to zlib";
  } else if (!*found_) {
    why = "it found an error: " + found_->error().message();
  } else {
    return **found_;
  }
  return std::nullopt;
}

}  // namespace vantrel
