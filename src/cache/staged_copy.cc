#include "cache/staged_copy.h"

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

// Copies everything; the first failure of a read, a write or the lease ends
// the copy and is returned.
Status copyStreaming(File& source, File& stage, const MaintainLease& maintainLease) {
  std::vector<char> buffer(runtimeStageBufferSize);
  int64_t lastRefresh = runtimeSetLockElapsedClock();
  for (;;) {
    auto count = source.read(buffer.data(), buffer.size());
    if (!count) return fail(count.error());
    if (*count == 0) return {};
    if (auto written = stage.writeAll(buffer.data(), *count); !written) return written;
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

}  // namespace vantrel
