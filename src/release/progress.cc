#include "release/progress.h"

#include <unistd.h>

#include <cstdio>

#include "core/platform_unix.h"

namespace vantrel {
namespace {

// Carriage return and "erase to end of line": the new figures replace the
// old ones even when they are shorter.
constexpr char kLineStart[] = "\r\033[K";

}  // namespace

std::function<void(int64_t done, int64_t total)> progressObserver;

std::string formatByteCount(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string formatProgress(int64_t done, int64_t total, double bytesPerSecond) {
  std::string line = "  " + formatByteCount(done);
  if (total >= 0) {
    line += " / " + formatByteCount(total);
    const int64_t percent = total > 0 ? done * 100 / total : 100;
    line += " (" + std::to_string(percent) + "%)";
  }
  line += "  " + formatByteCount(static_cast<int64_t>(bytesPerSecond)) + "/s";
  return line;
}

ProgressMeter::ProgressMeter() : ProgressMeter(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1) {}

ProgressMeter::ProgressMeter(int fd, bool active) : fd_(fd), active_(active) {}

ProgressMeter::~ProgressMeter() { abandon(); }

void ProgressMeter::start(int64_t total, int64_t already) {
  started_ = true;
  total_ = total;
  done_ = already;
  already_ = already;
  startedNs_ = platformMonotonicNs();
  lastDrawNs_ = startedNs_;
  if (progressObserver) progressObserver(done_, total_);
}

void ProgressMeter::advance(int64_t bytes) {
  done_ += bytes;
  if (progressObserver) progressObserver(done_, total_);
  if (!active_ || !started_) return;
  const int64_t now = platformMonotonicNs();
  if (now - lastDrawNs_ >= progressRedrawIntervalNs) draw(now);
}

void ProgressMeter::finish() {
  if (!active_ || !started_) return;
  // Figures already on the line stay there: drawing them again would show
  // the final frame twice to a reader of the terminal's output.
  if (!drawn_ || drawnDone_ != done_) draw(platformMonotonicNs());
  platformWriteText(fd_, "\n");
  started_ = false;
  drawn_ = false;
}

void ProgressMeter::abandon() {
  if (active_ && drawn_) platformWriteText(fd_, kLineStart);
  started_ = false;
  drawn_ = false;
}

void ProgressMeter::draw(int64_t now) {
  const double seconds = static_cast<double>(now - startedNs_) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(done_ - already_) / seconds : 0;
  platformWriteText(fd_, kLineStart + formatProgress(done_, total_, rate));
  lastDrawNs_ = now;
  drawnDone_ = done_;
  drawn_ = true;
}

}  // namespace vantrel
