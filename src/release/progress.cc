#include "release/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform_unix.h"

namespace vantrel {
namespace {

// Carriage return and "erase to end of line": the new figures replace the
// old ones even when they are shorter.
constexpr char kLineStart[] = "\r\033[K";

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
constexpr int kDecimals[] = {0, 1, 1, 2};

// The width of a terminal that does not say (a serial line, a pseudo-
// terminal nobody sized).
constexpr int kDefaultColumns = 80;

std::string formatTimeLeft(int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld left", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace

std::function<void(int64_t done, int64_t total)> progressObserver;

int byteUnitOf(int64_t bytes) {
  int unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1000 && unit + 1 < static_cast<int>(std::size(kUnits))) {
    value /= 1024;
    ++unit;
  }
  return unit;
}

std::string formatBytesIn(int64_t bytes, int unit) {
  double value = static_cast<double>(bytes);
  for (int i = 0; i < unit; ++i) value /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f %s", kDecimals[unit], value, kUnits[unit]);
  return text;
}

std::string formatByteCount(int64_t bytes) { return formatBytesIn(bytes, byteUnitOf(bytes)); }

std::string formatProgress(int64_t done, int64_t total, double bytesPerSecond, int64_t secondsLeft, int width) {
  std::vector<std::string> parts;
  if (total >= 0) {
    const int unit = byteUnitOf(total);
    const int64_t percent = total > 0 ? done * 100 / total : 100;
    parts.push_back(formatBytesIn(done, unit) + " / " + formatBytesIn(total, unit));
    char share[32];
    std::snprintf(share, sizeof share, "(%lld%%)", static_cast<long long>(percent));
    parts.emplace_back(share);
  } else {
    parts.push_back(formatByteCount(done));
  }
  parts.push_back(formatByteCount(static_cast<int64_t>(bytesPerSecond)) + "/s");
  if (secondsLeft >= 0 && total >= 0) parts.push_back(formatTimeLeft(secondsLeft));
  // The counts and the percentage are one piece, so that a line never
  // shows one without the other; everything after them goes first.
  const size_t counts = total >= 0 ? 2 : 1;
  const auto join = [&](size_t count) {
    std::string line = "  ";
    line += parts[0];
    for (size_t i = 1; i < count; ++i) line += (i == 1 && counts == 2 ? " " : "  ") + parts[i];
    return line;
  };
  const size_t room = static_cast<size_t>(std::max(width, 0));
  size_t shown = parts.size();
  while (shown > counts && join(shown).size() > room) --shown;
  std::string line = join(shown);
  if (line.size() > room) line.resize(room);
  return line;
}

ProgressMeter::ProgressMeter() : ProgressMeter(STDERR_FILENO) {}

namespace {

ProgressMeter::Style styleFor(int fd) {
  if (::isatty(fd) != 1) return ProgressMeter::Style::none;
  const char* term = platformSetting("TERM");
  if (term == nullptr || std::string_view(term) == "dumb") return ProgressMeter::Style::plain;
  return ProgressMeter::Style::inPlace;
}

}  // namespace

ProgressMeter::ProgressMeter(int fd, std::function<int64_t()> clock)
    : ProgressMeter(fd, styleFor(fd), std::move(clock)) {}

ProgressMeter::ProgressMeter(int fd, Style style, std::function<int64_t()> clock)
    : fd_(fd), style_(style), clock_(std::move(clock)) {}

ProgressMeter::~ProgressMeter() { abandon(); }

int64_t ProgressMeter::now() const { return clock_ ? clock_() : platformMonotonicNs(); }

void ProgressMeter::start(int64_t total, int64_t already) {
  started_ = true;
  total_ = total;
  done_ = already;
  already_ = already;
  startedNs_ = now();
  lastDrawNs_ = startedNs_;
  if (progressObserver) progressObserver(done_, total_);
}

void ProgressMeter::advance(int64_t bytes) {
  done_ += bytes;
  if (progressObserver) progressObserver(done_, total_);
  if (style_ == Style::none || !started_) return;
  const int64_t at = now();
  const int64_t interval = style_ == Style::plain ? progressPlainIntervalNs : progressRedrawIntervalNs;
  if (at - lastDrawNs_ >= interval) draw(at);
}

void ProgressMeter::finish() {
  if (style_ == Style::none || !started_) return;
  // Figures already on the line stay there: drawing them again would show
  // the final frame twice to a reader of the terminal's output.
  if (!drawn_ || drawnDone_ != done_) draw(now());
  if (style_ == Style::inPlace) platformWriteText(fd_, "\n");
  started_ = false;
  drawn_ = false;
}

void ProgressMeter::abandon() {
  if (style_ == Style::inPlace && drawn_) platformWriteText(fd_, kLineStart);
  started_ = false;
  drawn_ = false;
}

// The terminal's width now: it may have been resized since the last frame.
int ProgressMeter::columns() const {
  struct winsize size {};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

void ProgressMeter::draw(int64_t at) {
  const int64_t elapsed = at - startedNs_;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(done_ - already_) / seconds : 0;
  const int64_t secondsLeft = elapsed >= progressSettledNs && rate > 0 && total_ >= done_
                                  ? static_cast<int64_t>(static_cast<double>(total_ - done_) / rate + 0.5)
                                  : -1;
  // One column short of the width: a line that fills the last column makes
  // some terminals wrap before the carriage return comes.
  const std::string line = formatProgress(done_, total_, rate, secondsLeft, columns() - 1);
  platformWriteText(fd_, style_ == Style::inPlace ? kLineStart + line : line + "\n");
  lastDrawNs_ = at;
  drawnDone_ = done_;
  drawn_ = true;
}

}  // namespace vantrel
