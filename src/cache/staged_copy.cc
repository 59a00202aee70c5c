#include "cache/staged_copy.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/path.h"
#include "core/platform_unix.h"
#include "lock/runtime_lock.h"

namespace vantrel {

namespace {

struct StageFile {
  File file;
  std::string path;
};

// Exclusive creation is what keeps two concurrent copies (or a copy and a
// leftover of a killed one) from ever sharing a stage file.
Result<StageFile> createStageFile(const std::string& destinationDirectory) {
  return platformCreateUnderFreshName<StageFile>(runtimeStageCreateAttempts, [&]() -> Result<StageFile> {
    uint32_t number = 0;
    if (auto drawn = platformRandomBytes(&number, sizeof number); !drawn) return fail(drawn.error());
    std::string path = joinPath({destinationDirectory, runtimeStagePrefix + std::to_string(number)});
    auto file = platformOpen(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file) return fail(file.error());
    return StageFile{std::move(*file), std::move(path)};
  });
}

// One pass of the copy: up to `size` bytes from the source's offset to the
// stage's, 0 at the source's end. The kernel copies page to page where it
// can; the first pass it cannot (another file system, a source of /proc)
// switches the rest of the copy to reading and writing through a buffer,
// whose calls then report any failure under their own names.
class CopyPass {
 public:
  CopyPass(File& source, File& stage) : source_(source), stage_(stage) {}

  Result<size_t> next(size_t size) {
    if (inKernel_) {
      auto copied = stage_.copyFrom(source_, size);
      // Nothing copied is the end only if a read agrees: the kernel also
      // copies nothing for a source whose size it does not know.
      if (copied && *copied > 0) return *copied;
      inKernel_ = false;
    }
    if (buffer_.empty()) buffer_.resize(size);
    auto count = source_.read(buffer_.data(), std::min(size, buffer_.size()));
    if (!count) return fail(count.error());
    if (auto written = stage_.writeAll(buffer_.data(), *count); !written) return fail(written.error());
    return *count;
  }

 private:
  File& source_;
  File& stage_;
  bool inKernel_ = true;
  std::vector<char> buffer_;
};

// Copies everything; the first failure of a read, a write or the lease ends
// the copy and is returned.
Status copyStreaming(File& source, File& stage, const MaintainLease& maintainLease) {
  CopyPass pass(source, stage);
  off_t copiedSoFar = 0;
  int64_t lastRefresh = runtimeSetLockElapsedClock();
  for (;;) {
    auto count = pass.next(runtimeStageBufferSize);
    if (!count) return fail(count.error());
    if (*count == 0) return {};
    // The stage is synced before anyone may use it; starting each pass's
    // writing at once lets the device work while the copy goes on, so the
    // final sync waits for the last pass only, not for the whole file.
    stage.startWriteback(copiedSoFar, static_cast<off_t>(*count));
    copiedSoFar += static_cast<off_t>(*count);
    // The lock's lease must outlive a copy of any length, but a refresh costs
    // two ownership proofs and a synced rewrite, so it is paid at most once
    // per heartbeat.
    if (maintainLease && runtimeSetLockElapsedClock() - lastRefresh >= runtimeSetLockHeartbeatMs) {
      if (auto kept = maintainLease(); !kept) return kept;
      lastRefresh = runtimeSetLockElapsedClock();
    }
  }
}

}  // namespace

bool runtimeStageName(std::string_view name) {
  const std::string_view prefix = runtimeStagePrefix;
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> copyRuntimeStage(const std::string& sourcePath, const std::string& destinationDirectory,
                                     bool executable, const MaintainLease& maintainLease) {
  auto source = platformOpen(sourcePath, O_RDONLY);
  if (!source) return fail(source.error());
  auto stage = createStageFile(destinationDirectory);
  if (!stage) return fail(stage.error());

  Status copied = copyStreaming(*source, stage->file, maintainLease);
  // The mode is set through the descriptor so that the umask has no say, and
  // all three final steps run even after a failed copy so that the first
  // error in a fixed order is the one reported.
  Status moded = stage->file.chmod(executable ? 0755 : 0644);
  Status synced = stage->file.sync();
  Status closed = stage->file.close();
  for (const Status* step : {&copied, &moded, &synced, &closed}) {
    if (!step->has_value()) {
      // The step's error is the one to report; a stage file that could not
      // be removed is never renamed into place.
      ignoreError(platformUnlink(stage->path));
      return fail(step->error());
    }
  }
  return stage->path;
}

Result<std::string> moveRuntimeStage(const std::string& sourcePath, const std::string& destinationDirectory,
                                     bool executable, const MaintainLease& maintainLease) {
  auto source = platformOpen(sourcePath, O_RDONLY);
  if (!source) return fail(source.error());
  auto held = source->stat();
  if (!held) return fail(held.error());
  auto named = platformLstat(sourcePath);
  if (!named) return fail(named.error());
  auto destination = platformStat(destinationDirectory);
  if (!destination) return fail(destination.error());
  // A symbolic link would be moved instead of its file, a file of more links
  // would stay reachable under its other names, and one on another file
  // system cannot be renamed there.
  if (!named->sameInode(*held) || !held->isRegular() || held->record().st_nlink != 1 ||
      held->record().st_dev != destination->record().st_dev) {
    return copyRuntimeStage(sourcePath, destinationDirectory, executable, maintainLease);
  }
  // The mode is set through the descriptor so that the umask has no say, and
  // the file is synced before it can be published.
  if (auto moded = source->chmod(executable ? 0755 : 0644); !moded) return fail(moded.error());
  if (auto synced = source->sync(); !synced) return fail(synced.error());
  // A fresh name is taken exclusively, as for a copy, and the source then
  // replaces the empty file under it.
  auto stage = createStageFile(destinationDirectory);
  if (!stage) return fail(stage.error());
  Status closed = stage->file.close();
  Status moved = closed ? platformRename(sourcePath, stage->path) : closed;
  if (!moved) {
    ignoreError(platformUnlink(stage->path));
    if (moved.error().is(EXDEV)) return copyRuntimeStage(sourcePath, destinationDirectory, executable, maintainLease);
    return fail(moved.error());
  }
  // What now lies under the stage name must be the file that was synced,
  // and nothing else.
  auto staged = platformLstat(stage->path);
  if (!staged || !staged->sameInode(*held)) {
    ignoreError(platformUnlink(stage->path));
    return fail(staged ? Error("the moved stage file " + stage->path + " is not the file that was synced")
                       : staged.error());
  }
  return stage->path;
}

}  // namespace vantrel
