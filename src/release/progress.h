// The live progress meter of a download: bytes so far, the total when the
// response declares it, the rate and, once the rate has settled, the time
// left, on standard error. It is drawn only when standard error is a
// terminal; in a log or a pipe the download adds nothing to the progress
// line. A terminal that takes control sequences gets one line redrawn in
// place; one that does not (TERM=dumb or unset) gets a plain line at most
// once a second. No line is wider than the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

/// The shortest time between two redraws of a line redrawn in place.
inline constexpr int64_t progressRedrawIntervalNs = 100 * 1000000LL;
/// The shortest time between two plain lines.
inline constexpr int64_t progressPlainIntervalNs = 1000 * 1000000LL;
/// How long the transfer runs before its rate counts as settled enough to
/// tell the time left from.
inline constexpr int64_t progressSettledNs = 3000 * 1000000LL;

/// Told the figures of every meter whenever they change, drawn or not: the
/// bytes so far and the total (-1 while unknown). Unset unless a download is
/// shared with waiting launchers, which read its progress from the cache.
extern std::function<void(int64_t done, int64_t total)> progressObserver;

/// The unit class of a byte count: B below 1000 bytes, KiB below 1000 KiB,
/// MiB below 1000 MiB, GiB above; a figure never has four digits before its
/// point, so a rate near a unit's end does not change the line's width.
int byteUnitOf(int64_t bytes);
/// `bytes` in `unit` (byteUnitOf's class), with the unit's fixed decimals:
/// none for B, one for KiB and MiB, two for GiB: "512 B", "1.5 KiB",
/// "20.0 MiB", "1.25 GiB".
std::string formatBytesIn(int64_t bytes, int unit);
/// `bytes` in its own unit class.
std::string formatByteCount(int64_t bytes);

/// One meter line without control characters, no longer than `width`
/// columns: "  4.0 MiB / 12.5 MiB (32%)  8.1 MiB/s  0:02 left", where the
/// count so far is in the unit of the total, or "  4.0 MiB  8.1 MiB/s"
/// when the total is unknown (`total` < 0). `secondsLeft` < 0 leaves the
/// time out. What does not fit goes from the end: the time left, the rate,
/// the percentage, and last the counts themselves are cut.
std::string formatProgress(int64_t done, int64_t total, double bytesPerSecond, int64_t secondsLeft = -1,
                           int width = 1 << 20);

class ProgressMeter {
 public:
  /// How a meter shows itself.
  enum class Style {
    none,     // not a terminal: nothing
    inPlace,  // one line, redrawn in place with carriage return and erase
    plain,    // whole lines, without any control sequence
  };

  /// A meter on standard error.
  ProgressMeter();
  /// A meter on `fd`: none when it is not a terminal, plain when TERM is
  /// unset, empty or "dumb", else in place. `clock` gives monotonic
  /// nanoseconds (platformMonotonicNs when empty).
  explicit ProgressMeter(int fd, std::function<int64_t()> clock = {});
  /// A meter on `fd` of the given style.
  ProgressMeter(int fd, Style style, std::function<int64_t()> clock = {});
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  Style style() const { return style_; }

  /// The body begins; `total` is the declared length or -1. `already`
  /// bytes of it are in place from before (a transfer that resumes); they
  /// count towards the figures but not towards the rate.
  void start(int64_t total, int64_t already = 0);
  /// `bytes` more have arrived; redraws at most once every
  /// progressRedrawIntervalNs (progressPlainIntervalNs for plain lines).
  void advance(int64_t bytes);
  /// The download is complete: the final figures stay on their line (drawn
  /// once: not again when the line shows them already), and the cursor
  /// moves to the next one.
  void finish();
  /// The download failed: a line redrawn in place is erased so that the
  /// error line starts on a clean line. Also what the destructor does for
  /// an unfinished meter.
  void abandon();

 private:
  int64_t now() const;
  void draw(int64_t now);
  int columns() const;

  int fd_;
  Style style_;
  std::function<int64_t()> clock_;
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
