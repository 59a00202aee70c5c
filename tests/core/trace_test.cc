// The debug trace: on only for VANTREL_LOG=debug, one escaped line per
// point, and nothing built while it is off.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/trace.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

// Standard error of this process, redirected into a file while in scope.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    std::string pattern = "/tmp/vantrel-trace-test-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so the unlink has to follow it; afterwards the file
    // lives only through its descriptors.
    file_ = ::mkstemp(pattern.data());
    ::unlink(pattern.c_str());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~CapturedStandardError() { restore(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  // Puts standard error back before reading, so a failing check afterwards prints to the real
  // stream. Capturing ends with the first call.
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    // Descriptor 2 was duplicated from file_ and shares its offset, which the writes have moved to
    // the end; pread reads from an explicit 0 instead.
    for (off_t at = 0; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Marks the stream as restored, so the destructor does nothing after text().
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

TEST(Trace, OnlyDebugTurnsItOn) {
  const struct {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{"debug", true}, {nullptr, false}, {"", false}, {"DEBUG", false}, {"info", false}, {"debug ", false}};
  testing::ScopedHook setting(detail::traceSetting, -1);
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("VANTREL_LOG", c.value, 1);
    } else {
      ::unsetenv("VANTREL_LOG");
    }
    // Back to undecided for each row, so that the answer comes from the variable just set and not
    // from the row before.
    detail::traceSetting = -1;
    EXPECT_EQ(traceEnabled(), c.on) << (c.value != nullptr ? c.value : "(unset)");
  }
  ::unsetenv("VANTREL_LOG");
}

TEST(Trace, WritesOneEscapedLineWhenOn) {
  testing::ScopedHook setting(detail::traceSetting, 1);
  CapturedStandardError captured;
  VANTREL_TRACE(std::string("cache directory /c/a\nb\x1b[2J"));
  EXPECT_EQ(captured.text(), "vantrel: debug: cache directory /c/a\\nb\\x1b[2J\n");
}

TEST(Trace, BuildsNothingWhenOff) {
  testing::ScopedHook setting(detail::traceSetting, 0);
  int built = 0;
  CapturedStandardError captured;
  // The increment reveals whether the macro evaluated its argument at all.
  VANTREL_TRACE(std::to_string(++built));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(captured.text(), "");
}

}  // namespace
}  // namespace vantrel
