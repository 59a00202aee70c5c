// The live progress meter of a download: bytes so far, the total when the
// response declares it, and the rate, redrawn in place on one line of
// standard error. It is drawn only when standard error is a terminal; in a
// log or a pipe the download adds nothing to the progress line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

/// The shortest time between two redraws of the meter.
inline constexpr int64_t progressRedrawIntervalNs = 100 * 1000000LL;

/// Told the figures of every meter whenever they change, drawn or not: the
/// bytes so far and the total (-1 while unknown). Unset unless a download is
/// shared with waiting launchers, which read its progress from the cache.
extern std::function<void(int64_t done, int64_t total)> progressObserver;

/// "512 B", "1.5 KiB", "20.0 MiB", "1.2 GiB".
std::string formatByteCount(int64_t bytes);

/// One meter line without control characters, e.g.
/// "  4.0 MiB / 12.5 MiB (32%)  8.1 MiB/s", or "  4.0 MiB  8.1 MiB/s" when
/// the total is unknown (`total` < 0).
std::string formatProgress(int64_t done, int64_t total, double bytesPerSecond);

class ProgressMeter {
 public:
  /// A meter on standard error, active when it is a terminal.
  ProgressMeter();
  /// A meter on `fd`, drawing only when `active`.
  ProgressMeter(int fd, bool active);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  /// The body begins; `total` is the declared length or -1. `already`
  /// bytes of it are in place from before (a transfer that resumes); they
  /// count towards the figures but not towards the rate.
  void start(int64_t total, int64_t already = 0);
  /// `bytes` more have arrived; redraws at most once every
  /// progressRedrawIntervalNs.
  void advance(int64_t bytes);
  /// The download is complete: the final figures stay on their line (drawn
  /// once: not again when the line shows them already), and the cursor
  /// moves to the next one.
  void finish();
  /// The download failed: the line is erased so that the error line starts
  /// on a clean line. Also what the destructor does for an unfinished meter.
  void abandon();

 private:
  void draw(int64_t now);

  int fd_;
  bool active_;
  bool started_ = false;
  bool drawn_ = false;
  int64_t total_ = -1;
  int64_t done_ = 0;
  int64_t drawnDone_ = 0;  // the bytes the line shows
  int64_t already_ = 0;
  int64_t startedNs_ = 0;
  int64_t lastDrawNs_ = 0;
};

}  // namespace vantrel
