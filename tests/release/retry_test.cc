// Retries of the release's two fetches: which failures are retried, how long
// each wait is, the line before it, and the failures that are never retried.
// The waits are recorded instead of spent.
#include "release/retry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "archive/limits.h"
#include "core/interrupt_unix.h"
#include "core/path.h"
#include "core/trace.h"
#include "pipeline_fixture.h"
#include "release/identity.h"
#include "support/files.h"
#include "support/https/certificates.h"
#include "support/https/http2_reset_front.h"
#include "support/https/nghttpd.h"
#include "support/https/tcp_server.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

using testing::kAsset;
using testing::kReleasePath;

using testing::readFile;
using testing::ResponseRule;

// 1994-11-06 08:49:37 UTC, the moment of the HTTP specification's examples.
constexpr int64_t kExampleNowMs = 784111777000;

// The second argument is the current time in milliseconds, and a date is turned into its distance
// from it. 08:49:47 read at 08:49:37 gives 10 s, so 10000, in all three spellings of the date. A
// date behind the clock gives 0 and not a negative wait.
TEST(RetryAfterTest, ReadsDelaySecondsAndEveryFormOfAnHTTPDate) {
  struct Case {
    const char* value;
    // An empty optional means that the value could not be read. That differs from 0, which is a
    // valid request to try again at once.
    std::optional<int64_t> ms;
  };
  // Blanks around a value are dropped, but anything left over after the number or the date makes
  // the whole value unreadable. "31" still parses to 31000 although retryWait() refuses a wait
  // that long: the parser does not apply the bound to what it returns.
  const Case cases[] = {
      {"0", 0},
      {"7", 7000},
      {" 30\t", 30000},
      {"31", 31000},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10000},
      {"Sun Nov  6 08:49:47 1994", 10000},
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"5 s", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT later", std::nullopt},
  };
  // The quotes in the failure text make the empty value and the one with blanks visible.
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value, kExampleNowMs), c.ms) << '"' << c.value << '"';
  // A count of seconds too large for any clock is still far beyond the bound.
  EXPECT_GT(parseRetryAfter("99999999999999999999999999999", kExampleNowMs).value_or(0), maxRetryAfterMs);
}

// The fields are filled by position: status, Retry-After, transport break. With
// TransportBreak::none the decision rests on the status and the header alone.
FetchReport statusReport(int status, const std::string& retryAfter = "") {
  return {status, retryAfter, TransportBreak::none};
}
// Status 0 means that no response arrived before the connection broke. A status such as 200 means
// that the headers came and the break hit the body; both must count as transient, although 200
// alone does not.
FetchReport transportReport(int status = 0) { return {status, "", TransportBreak::reset}; }

// The plain waits are 1000 ms and 3000 ms, and jitter moves them by up to a tenth: 3000 with
// jitter -1 gives 2700, with jitter 1 it gives 3300. A Retry-After that is heard replaces the
// plain wait and takes no jitter, so 7 s with jitter 1 stays 7000.
TEST(RetryWaitTest, OnlyTransientFailuresWaitAndOnlyBeforeTheSecondAndThirdAttempts) {
  struct Case {
    const char* name;
    FetchReport report;
    // Number of the attempt that has just failed, counted from 1. After attempt 3 there is no
    // wait, whatever the report says.
    int attempt;
    // Position within the jitter range, from -1 for the shortest wait to 1 for the longest. It is
    // passed in as an argument, so the results can be compared exactly.
    double jitter;
    // An empty optional means that no further attempt is made, while 0 means one without any wait.
    std::optional<int64_t> ms;
  };
  const std::optional<int64_t> none;
  // The bound on Retry-After is inclusive: 30 s is waited, 31 s ends the attempts instead of being
  // cut down to 30. A date goes through the same check, so 08:50:08 seen from 08:49:37 is 31 s
  // ahead and is refused. A value that cannot be read falls back to the plain wait.
  const Case cases[] = {
      {"503 after the first attempt", statusReport(503), 1, 0, 1000},
      {"503 after the second attempt", statusReport(503), 2, 0, 3000},
      {"503 after the last attempt", statusReport(503), 3, 0, none},
      {"least jitter, first wait", statusReport(503), 1, -1, 900},
      {"most jitter, first wait", statusReport(503), 1, 1, 1100},
      {"least jitter, second wait", statusReport(503), 2, -1, 2700},
      {"most jitter, second wait", statusReport(503), 2, 1, 3300},
      {"408", statusReport(408), 1, 0, 1000},
      {"429", statusReport(429), 1, 0, 1000},
      {"500", statusReport(500), 1, 0, 1000},
      {"502", statusReport(502), 1, 0, 1000},
      {"504", statusReport(504), 1, 0, 1000},
      {"404", statusReport(404), 1, 0, none},
      {"403", statusReport(403), 1, 0, none},
      {"501", statusReport(501), 1, 0, none},
      {"505", statusReport(505), 1, 0, none},
      {"206", statusReport(206), 1, 0, none},
      {"200 with an error of the reader", statusReport(200), 1, 0, none},
      {"no response and no transient transport failure", statusReport(0), 1, 0, none},
      {"transport failure before any response", transportReport(), 1, 0, 1000},
      {"transport failure in the body", transportReport(200), 2, 0, 3000},
      {"transport failure after the last attempt", transportReport(), 3, 0, none},
      {"503 asking for 7 s", statusReport(503, "7"), 1, 1, 7000},
      {"429 asking for 30 s", statusReport(429, "30"), 2, 0, 30000},
      {"429 asking for 31 s", statusReport(429, "31"), 1, 0, none},
      {"503 asking for no wait", statusReport(503, "0"), 1, 0, 0},
      {"503 asking for a date 20 s ahead", statusReport(503, "Sun, 06 Nov 1994 08:49:57 GMT"), 1, 0, 20000},
      {"503 asking for a date 31 s ahead", statusReport(503, "Sun, 06 Nov 1994 08:50:08 GMT"), 1, 0, none},
      {"503 asking for what cannot be read", statusReport(503, "soon"), 1, 0, 1000},
      {"503 asking for 7 s after the last attempt", statusReport(503, "7"), 3, 0, none},
      {"500 asking for 7 s: only 429 and 503 are heard", statusReport(500, "7"), 1, 0, 1000},
      {"502 asking for 31 s: only 429 and 503 are heard", statusReport(502, "31"), 1, 0, 1000},
      {"404 asking for 1 s", statusReport(404, "1"), 1, 0, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryWait(c.report, c.attempt, kExampleNowMs, c.jitter), c.ms) << c.name;
  }
}

// This checks the status alone, without attempt number or header. The false entries keep the set
// from being widened to a range: 500 is transient but 501 is not, and 429 is while 428 and 430 are
// not.
TEST(RetryStatusTest, ExactlyTheStatusesThatAskForALaterTry) {
  const struct {
    int status;
    bool later;
  } cases[] = {
      // The server says so, or a gateway in front of it does.
      {408, true},
      {429, true},
      {500, true},
      {502, true},
      {503, true},
      {504, true},
      // Their neighbours, and statuses a next attempt gets again.
      {200, false},
      {206, false},
      {301, false},
      {304, false},
      {400, false},
      {401, false},
      {403, false},
      {404, false},
      {407, false},
      {409, false},
      {410, false},
      {425, false},
      {428, false},
      {430, false},
      {499, false},
      {501, false},
      {505, false},
      {507, false},
      {511, false},
      {599, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTransientHTTPStatus(c.status), c.later) << c.status;
}

// The pipeline against the local host, with the waits recorded.
class RetryTest : public testing::PipelineTest {
 public:
  using HttpsTest::limitTimes;
  using HttpsTest::url;
  using PipelineTest::assetPath;
  using PipelineTest::manifestPath;
  using PipelineTest::writeManifest;

  // The hook takes the place of the real sleep, so a download that would wait seconds runs through
  // at once and leaves its waits in waits_. The lambda holds this, and waits_ is declared before
  // sleep_, so the vector is built before the hook and destroyed after it.
  RetryTest() : sleep_(releaseRetrySleep, std::function<void(int64_t)>([this](int64_t ms) { waits_.push_back(ms); })) {
    publish(readFile(VANTREL_TEST_STANDIN));
  }

  // The accessors are public because the arranging and expecting lambdas of the case tables are no
  // members of the fixture and could not reach its protected state.
  testing::ReleaseHost& host() { return *host_; }
  const std::string& archiveFile() const { return archivePath_; }
  // Size of the file below the served root, looked up by its URL path. closedAfter() needs it to
  // work out how many bytes were still missing.
  int64_t fileSize(const std::string& urlPath) const { return static_cast<int64_t>(readFile(root_ + urlPath).size()); }
  /// Trusts only an authority that did not sign the host's certificate.
  void trustAnotherAuthority() {
    // The second authority gets a directory of its own, so the certificates the host uses stay as
    // they are. The client is then pointed at a valid file that lacks the signer of the host's
    // certificate.
    otherAuthority_ = testing::ensureTestCertificates(dir_.at("other-authority")).caFile;
    env_.set("SSL_CERT_FILE", otherAuthority_);
  }
  /// The file trustAnotherAuthority() names.
  const std::string& otherAuthority() const { return otherAuthority_; }
  /// The header wait, shortened for cases whose host never answers.
  void shortenHeaderWait() {
    // The 300 ms here also appear in the text that noHeaders() expects, so both must change
    // together. The other limits are far longer, which leaves the header wait as the one that runs
    // out.
    limitTimes({.connectMs = 15000, .responseHeaderMs = 300, .requestMs = 60000, .expectContinueMs = 1000});
  }

 protected:
  // The seconds are those of the wait before jitter: a recorded wait anywhere from 900 to 1100 ms
  // is still announced as 1s. The cause is the same text that the download reports as its error
  // when no attempt is left.
  static std::string retryLine(int seconds, const std::string& cause) {
    return "vantrel: retrying in " + std::to_string(seconds) + "s: " + cause + "\n";
  }
  // Bounds are inclusive, so a pair of equal numbers demands an exact wait, as for Retry-After.
  // The size check comes first because the loop indexes waits_ by the length of bounds. A failed
  // ASSERT leaves this helper but not the test that called it.
  void expectWaitsWithin(const std::vector<std::pair<int64_t, int64_t>>& bounds) {
    ASSERT_EQ(waits_.size(), bounds.size());
    for (size_t i = 0; i < bounds.size(); ++i) {
      EXPECT_GE(waits_[i], bounds[i].first) << "wait " << i;
      EXPECT_LE(waits_[i], bounds[i].second) << "wait " << i;
    }
  }
  void expectPublished() { EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN)); }
  // Empty until trustAnotherAuthority() has run, so a case that quotes it in its expected error
  // must arrange that first.
  std::string otherAuthority_;

  // One entry for each call of the sleep hook, in order. A retry without delay still leaves an
  // entry of 0, which tells it apart from no retry at all.
  std::vector<int64_t> waits_;
  testing::ScopedHook<std::function<void(int64_t)>> sleep_;
};

// What a case does to the path it is about and the failure text it expects.
using Arrange = std::function<void(RetryTest&, const std::string& path)>;
using Cause = std::function<std::string(RetryTest&)>;

// An empty retryAfter leaves the header out altogether, which is not the same response as one with
// an empty header value.
ResponseRule statusRule(int status, const std::string& retryAfter = "") {
  ResponseRule rule;
  rule.status = status;
  if (!retryAfter.empty()) rule.headers.push_back("Retry-After: " + retryAfter);
  return rule;
}

// The host breaks off the body after this many bytes, short of the length the client expects. The
// count must be below the size of the served file for closedAfter() to give a sensible remainder.
ResponseRule stopRule(int64_t bytes) {
  ResponseRule rule;
  rule.stopAfter = bytes;
  return rule;
}

// The host takes the request and never answers. Pair this with shortenHeaderWait(), or the case
// lasts as long as the normal header limit.
ResponseRule silentRule() {
  ResponseRule rule;
  rule.silent = true;
  return rule;
}

// This returns a function instead of the finished text because the URL comes from the running
// fixture, which does not exist yet when the parameter tables are built.
Cause archiveStatus(int status) {
  return [status](RetryTest& fixture) {
    return "download failed: HTTP " + std::to_string(status) + " for " + fixture.url(fixture.assetPath());
  };
}

Cause manifestStatus(int status) {
  return [status](RetryTest& fixture) {
    return "checksum manifest unavailable: HTTP " + std::to_string(status) + " for " +
           fixture.url(fixture.manifestPath());
  };
}

// The text counts what is missing, not what arrived: a file of 6000 bytes cut after 1000 is
// reported with 5000 bytes remaining. The captures are copies, as the function runs long after the
// arguments of this call are gone.
Cause closedAfter(const std::string& phrase, bool manifest, int64_t bytes) {
  return [=](RetryTest& fixture) {
    const std::string path = manifest ? fixture.manifestPath() : fixture.assetPath();
    return phrase + ": Get \"" + fixture.url(path) + "\": transfer closed with " +
           std::to_string(fixture.fileSize(path) - bytes) + " bytes remaining to read";
  };
}

// The limit is written into the text as 300ms, so this fits only cases that call
// shortenHeaderWait().
Cause noHeaders(const std::string& phrase, bool manifest) {
  return [=](RetryTest& fixture) {
    return phrase + ": Get \"" + fixture.url(manifest ? fixture.manifestPath() : fixture.assetPath()) +
           "\": no response headers within 300ms of sending the request";
  };
}

// ---- Fails once, then succeeds ----------------------------------------------

struct OnceCase {
  const char* name;
  bool manifest;  // the manifest fails, not the archive
  Arrange arrange;
  Cause cause;
  // Inclusive limits of the one recorded wait: 900 to 1100 for a plain first wait, two equal
  // values where Retry-After sets it.
  int64_t minWaitMs;
  int64_t maxWaitMs;
  int seconds;  // N of the line
};

// GoogleTest finds this overload by the argument's namespace and prints the case by its name;
// without it a failure would show the struct as raw bytes.
void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

// A queued rule is used up by one request, so the next attempt on the same path gets the normal
// response. The rule is captured by value because callers pass temporaries.
Arrange queue(const ResponseRule& rule) {
  return [rule](RetryTest& fixture, const std::string& path) { fixture.host().queueRule(path, rule); };
}

class RetriedOnceTest : public RetryTest, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(RetriedOnceTest, TheSecondAttemptSucceeds) {
  const OnceCase& c = GetParam();
  // The rule must be in place before the download starts, since the first request already has to
  // meet it.
  c.arrange(*this, c.manifest ? manifestPath() : assetPath());
  const Outcome outcome = downloadWith(localSource());
  ASSERT_EQ(outcome.error, "");
  expectWaitsWithin({{c.minWaitMs, c.maxWaitMs}});
  // The whole error output is compared, so a second progress line or an extra retry line would
  // fail the case as well.
  EXPECT_EQ(outcome.err, testing::kProgressLine + retryLine(c.seconds, c.cause(*this)));
  expectPublished();
  // Only the fetch that failed is repeated. When the manifest fails, the archive already received
  // is kept and is not requested again.
  EXPECT_EQ(host_->requestCount(assetPath()), c.manifest ? 1 : 2);
  EXPECT_EQ(host_->requestCount(manifestPath()), c.manifest ? 2 : 1);
  // Every attempt asks for the whole file from its first byte; the digest
  // check passing shows that nothing of the failed attempt stayed.
  for (const auto& request : host_->requests()) {
    for (const std::string& header : request.headers) EXPECT_FALSE(header.starts_with("Range:")) << header;
  }
}

// Jittered cases accept 900 to 1100 ms, while a Retry-After of 2 must give exactly 2000.
// Retry-After 0 expects a wait of 0 and the line "retrying in 0s", so the retry is announced even
// when nothing is waited.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetriedOnceTest,
    ::testing::Values(
        OnceCase{"Archive503", false, queue(statusRule(503)), archiveStatus(503), 900, 1100, 1},
        OnceCase{"Archive503RetryAfter2", false, queue(statusRule(503, "2")), archiveStatus(503), 2000, 2000, 2},
        OnceCase{"Archive429RetryAfter0", false, queue(statusRule(429, "0")), archiveStatus(429), 0, 0, 0},
        OnceCase{"Archive408", false, queue(statusRule(408)), archiveStatus(408), 900, 1100, 1},
        OnceCase{"Archive502", false, queue(statusRule(502)), archiveStatus(502), 900, 1100, 1},
        OnceCase{"ArchiveClosedMidBody", false, queue(stopRule(1000)), closedAfter("download failed", false, 1000), 900,
                 1100, 1},
        OnceCase{"ArchiveWithoutHeadersInTime", false,
                 [](RetryTest& fixture, const std::string& path) {
                   // The shortened limit holds for the second attempt too, which must get its
                   // headers within 300 ms; the silent rule is queued once and is gone by then.
                   fixture.shortenHeaderWait();
                   fixture.host().queueRule(path, silentRule());
                 },
                 noHeaders("download failed", false), 900, 1100, 1},
        OnceCase{"Manifest504", true, queue(statusRule(504)), manifestStatus(504), 900, 1100, 1},
        OnceCase{"Manifest503RetryAfter1", true, queue(statusRule(503, "1")), manifestStatus(503), 1000, 1000, 1},
        OnceCase{"ManifestClosedMidBody", true, queue(stopRule(10)),
                 closedAfter("checksum manifest unavailable", true, 10), 900, 1100, 1}),
    [](const ::testing::TestParamInfo<OnceCase>& param) { return std::string(param.param.name); });

// ---- Fails every time -----------------------------------------------------

struct AlwaysCase {
  const char* name;
  bool manifest;
  Arrange arrange;
  Cause cause;
  // When this is 0 the test expects the plain waits of about 1 s and 3 s.
  int askedSeconds = 0;  // a Retry-After that replaces both waits
};

void PrintTo(const AlwaysCase& c, std::ostream* os) { *os << c.name; }

// Unlike a queued rule, a set rule stays in force for later requests to the path, so all three
// attempts meet the same failure.
Arrange always(const ResponseRule& rule) {
  return [rule](RetryTest& fixture, const std::string& path) { fixture.host().setRule(path, rule); };
}

class RetriedEveryTimeTest : public RetryTest, public ::testing::WithParamInterface<AlwaysCase> {};

TEST_P(RetriedEveryTimeTest, ThreeAttemptsTwoLinesAndTheLastError) {
  const AlwaysCase& c = GetParam();
  c.arrange(*this, c.manifest ? manifestPath() : assetPath());
  const Outcome outcome = downloadWith(localSource());
  // The text is built once and used for the returned error and for both retry lines, which proves
  // that the last error is reported unchanged, with no note about the number of attempts.
  const std::string cause = c.cause(*this);
  EXPECT_EQ(outcome.error, cause);
  if (c.askedSeconds > 0) {
    const int64_t asked = c.askedSeconds * 1000;
    expectWaitsWithin({{asked, asked}, {asked, asked}});
    EXPECT_EQ(outcome.err,
              testing::kProgressLine + retryLine(c.askedSeconds, cause) + retryLine(c.askedSeconds, cause));
  } else {
    // The second wait is the longer one: 3000 ms with a tenth of jitter either way gives 2700 to
    // 3300.
    expectWaitsWithin({{900, 1100}, {2700, 3300}});
    EXPECT_EQ(outcome.err, testing::kProgressLine + retryLine(1, cause) + retryLine(3, cause));
  }
  EXPECT_EQ(host_->requestCount(c.manifest ? manifestPath() : assetPath()), 3);
  // The archive is fetched before the manifest. If the archive never arrives the manifest is not
  // asked for, and if the manifest fails the archive has been fetched exactly once.
  EXPECT_EQ(host_->requestCount(c.manifest ? assetPath() : manifestPath()), c.manifest ? 1 : 0);
  // A failed download must not leave even the directory of the destination behind.
  EXPECT_FALSE(testing::pathExists(dirName(dest_)));
}

// The case with Retry-After 5 expects 5000 ms twice: the server's value replaces the second wait
// as well, and the plain 3 s do not come back. Cases without a last field keep askedSeconds at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetriedEveryTimeTest,
    ::testing::Values(AlwaysCase{"Archive503", false, always(statusRule(503)), archiveStatus(503)},
                      AlwaysCase{"Archive500", false, always(statusRule(500)), archiveStatus(500)},
                      AlwaysCase{"Archive503RetryAfter5", false, always(statusRule(503, "5")), archiveStatus(503), 5},
                      AlwaysCase{"ArchiveClosedMidBody", false, always(stopRule(5000)),
                                 closedAfter("download failed", false, 5000)},
                      AlwaysCase{"ArchiveWithoutHeadersInTime", false,
                                 [](RetryTest& fixture, const std::string& path) {
                                   fixture.shortenHeaderWait();
                                   fixture.host().setRule(path, silentRule());
                                 },
                                 noHeaders("download failed", false)},
                      AlwaysCase{"Manifest503", true, always(statusRule(503)), manifestStatus(503)},
                      AlwaysCase{"Manifest429", true, always(statusRule(429)), manifestStatus(429)},
                      AlwaysCase{"ManifestClosedMidBody", true, always(stopRule(10)),
                                 closedAfter("checksum manifest unavailable", true, 10)}),
    [](const ::testing::TestParamInfo<AlwaysCase>& param) { return std::string(param.param.name); });

// The two rules are used in the order they were queued. The first answer allows a retry after 1000
// ms; the second asks for 31 s, above the bound, so the download gives up although a third attempt
// was still left.
TEST_F(RetryTest, AnAttemptThatRetryAfterPutsBeyondTheBoundIsNotMade) {
  host_->queueRule(assetPath(), statusRule(503, "1"));
  host_->queueRule(assetPath(), statusRule(503, "31"));
  const Outcome outcome = downloadWith(localSource());
  EXPECT_EQ(outcome.error, archiveStatus(503)(*this));
  EXPECT_EQ(waits_, std::vector<int64_t>{1000});
  // Both answers carry the same status and URL, so the final error is also the cause in the one
  // retry line.
  EXPECT_EQ(outcome.err, testing::kProgressLine + retryLine(1, outcome.error));
  EXPECT_EQ(host_->requestCount(assetPath()), 2);
}

// A refused connection: nothing listens on the release host's port.
// The trace's line for each failed attempt says why another is made, or
// that none is.
TEST_F(RetryTest, TheTraceNamesWhyAnAttemptIsMadeAgain) {
  const struct {
    const char* name;
    std::function<void(RetryTest&)> arrange;
    // The part of the trace line before the attempt count. The reason in brackets separates a
    // status, a broken connection and a header timeout, which the waits alone would not show.
    std::string line;
  } cases[] = {
      {"a status", [](RetryTest& f) { f.host().queueRule(f.assetPath(), statusRule(503)); },
       "attempt 1 failed (transient: status 503)"},
      {"a connection closed mid-body", [](RetryTest& f) { f.host().queueRule(f.assetPath(), stopRule(1000)); },
       "attempt 1 failed (transient: reset)"},
      {"no headers in time",
       [](RetryTest& f) {
         f.shortenHeaderWait();
         f.host().queueRule(f.assetPath(), silentRule());
       },
       "attempt 1 failed (transient: stall)"},
      {"a status the next attempt gets again", [](RetryTest& f) { f.host().queueRule(f.assetPath(), statusRule(404)); },
       "attempt 1 failed (not transient)"},
  };
  // Tracing is on for the whole loop, so each outcome.err also holds debug lines. That is why the
  // check below searches for its line instead of comparing the full output.
  const testing::ScopedHook trace(detail::traceSetting, 1);
  for (const auto& c : cases) {
    // A rule left over from the previous case would otherwise answer this one's first request.
    host().clearRules();
    // A set that an earlier case published would end the download before
    // its first request.
    ::unlink(dest_.c_str());
    c.arrange(*this);
    const Outcome outcome = downloadWith(localSource());
    // The first failure is counted in each case, even after the 404 that ends the download, so the
    // same "1 of 3 attempts counted" fits all four.
    EXPECT_NE(outcome.err.find("vantrel: debug: " + c.line + ": 1 of 3 attempts counted"), std::string::npos)
        << c.name << ": " << outcome.err;
  }
}

// A system call's EINTR (a close(2) cut short by a signal) is an ordinary
// failure: only an interruption ends the attempts at once.
TEST(WithRetriesTest, AKernelsEINTRIsNoInterruption) {
  // The replacement does nothing, so the retries of the first round cost no time.
  const testing::ScopedHook<std::function<void(int64_t)>> sleep(releaseRetrySleep,
                                                                std::function<void(int64_t)>([](int64_t) {}));
  for (const bool interruption : {false, true}) {
    int attempts = 0;
    std::vector<std::string> lines;
    // withRetries() is called directly here, with a fetch that always fails and a sink that
    // collects the retry lines, so no host is needed.
    const Status result = withRetries(
        [&](FetchReport& report) -> Status {
          ++attempts;
          // The report names a transient break in both rounds. The kind of error is then the sole
          // difference, and an interruption must win over a report that would allow a retry.
          report.transport = TransportBreak::reset;
          // EINTR from a system call becomes an ordinary error through its errno, while
          // interruptedError() is the one that isInterruption() recognises.
          return fail(interruption ? interruptedError() : Error::fromErrno("close /tmp/archive", EINTR));
        },
        [&](const std::string& line) { lines.push_back(line); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(isInterruption(result.error()), interruption);
    EXPECT_EQ(attempts, interruption ? 1 : maxFetchAttempts);
    // Lines are written between attempts: three attempts give two lines, a single one gives none.
    EXPECT_EQ(lines.size(), interruption ? 0u : 2u);
  }
}

TEST_F(RetryTest, ARefusedConnectionIsRetried) {
  ReleaseSource source = localSource();
  // The rest of the source stays as for the local host; a port on which nothing listens makes
  // connect() fail at once.
  source.host = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  const Outcome outcome = downloadWith(source);
  // libcurl names the milliseconds the attempt took; they may differ.
  const auto sameButTime = [](const std::string& text) {
    // The number of milliseconds is replaced in the error and in the output alike, so that
    // attempts of different length compare equal.
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  const std::string cause = sameButTime(outcome.error);
  // Just the start of the message is fixed, because the port and the rest of libcurl's wording
  // follow it.
  EXPECT_TRUE(cause.starts_with("download failed: Get \"https://" + source.host + kReleasePath + kAsset +
                                "\": failed to connect to 127.0.0.1 port "))
      << cause;
  expectWaitsWithin({{900, 1100}, {2700, 3300}});
  EXPECT_EQ(sameButTime(outcome.err), testing::kProgressLine + retryLine(1, cause) + retryLine(3, cause));
  ASSERT_TRUE(lastError_.has_value());
  // The system's error code must survive the retries and the added text, so that callers can still
  // test for it.
  EXPECT_TRUE(lastError_->is(ECONNREFUSED));
}

// ---- Never retried --------------------------------------------------------

struct NeverCase {
  const char* name;
  std::function<void(RetryTest&)> arrange;
  Cause error;
  // Requests the host saw for the archive. It is 0 when the connection fails before a request can
  // be sent.
  int archiveRequests;
  int manifestRequests;
  // Connections the host accepted. This catches a repeated attempt that never gets as far as a
  // request, as with a refused certificate, where both request counts would stay 0.
  int connections;
};

void PrintTo(const NeverCase& c, std::ostream* os) { *os << c.name; }

// Builds the date form that ends in GMT, hence gmtime_r() and not local time. The day and month
// names from strftime() follow the process locale and fit HTTP in the C locale. The date is
// relative to the real clock, unlike the fixed moment used by the unit tests above.
std::string httpDateFromNow(int64_t seconds) {
  const time_t when = ::time(nullptr) + seconds;
  struct tm fields {};
  ::gmtime_r(&when, &fields);
  // The text takes 29 characters and its terminator, so 64 bytes leave ample room.
  char text[64];
  ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  return text;
}

class NeverRetriedTest : public RetryTest, public ::testing::WithParamInterface<NeverCase> {};

TEST_P(NeverRetriedTest, FailsAtTheFirstAttemptWithoutARetryLine) {
  const NeverCase& c = GetParam();
  c.arrange(*this);
  const Outcome outcome = downloadWith(localSource());
  EXPECT_EQ(outcome.error, c.error(*this));
  EXPECT_EQ(outcome.err, testing::kProgressLine);
  // The list must be empty: even a retry without delay would have recorded a 0.
  EXPECT_EQ(waits_, std::vector<int64_t>{});
  EXPECT_EQ(host_->requestCount(assetPath()), c.archiveRequests);
  EXPECT_EQ(host_->requestCount(manifestPath()), c.manifestRequests);
  EXPECT_EQ(host_->connectionCount(), c.connections);
  EXPECT_FALSE(testing::pathExists(dirName(dest_)));
}

// 64 hexadecimal digits have the form of a SHA-256 digest, so the manifest is read without
// complaint and the failure comes from the comparison.
const std::string kWrongDigest(64, '0');

// The last three numbers are archive requests, manifest requests and connections. "1, 1, 2" is a
// failure at the manifest, after one connection for each file; "1, 0, 1" is one at the archive.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeverRetriedTest,
    ::testing::Values(
        NeverCase{"Archive404", [](RetryTest& fixture) { ::unlink(fixture.archiveFile().c_str()); }, archiveStatus(404),
                  1, 0, 1},
        NeverCase{"Archive501",
                  [](RetryTest& fixture) { fixture.host().setRule(fixture.assetPath(), statusRule(501)); },
                  archiveStatus(501), 1, 0, 1},
        NeverCase{"Manifest403",
                  [](RetryTest& fixture) { fixture.host().setRule(fixture.manifestPath(), statusRule(403)); },
                  manifestStatus(403), 1, 1, 2},
        NeverCase{"Archive503RetryAfter31",
                  [](RetryTest& fixture) { fixture.host().setRule(fixture.assetPath(), statusRule(503, "31")); },
                  archiveStatus(503), 1, 0, 1},
        NeverCase{"Manifest429RetryAfterAnHourAhead",
                  [](RetryTest& fixture) {
                    // The date is computed when the case runs, not when the table is built. 3600 s
                    // lie so far above the 30 s bound that the time spent on the download cannot
                    // matter.
                    fixture.host().setRule(fixture.manifestPath(), statusRule(429, httpDateFromNow(3600)));
                  },
                  manifestStatus(429), 1, 1, 2},
        NeverCase{"ACertificateTheClientRefuses", [](RetryTest& fixture) { fixture.trustAnotherAuthority(); },
                  [](RetryTest& fixture) {
                    return "download failed: Get \"" + fixture.url(fixture.assetPath()) +
                           "\": SSL certificate problem: unable to get local issuer certificate (trusted "
                           "certificates: SSL_CERT_FILE " +
                           fixture.otherAuthority() + ")";
                  },
                  0, 0, 1},
        NeverCase{"DigestMismatch",
                  [](RetryTest& fixture) { fixture.writeManifest(kWrongDigest + "  " + kAsset + "\n"); },
                  [](RetryTest& fixture) {
                    return "checksum mismatch: expected " + kWrongDigest + ", got " +
                           testing::sha256Hex(readFile(fixture.archiveFile()));
                  },
                  1, 1, 2},
        NeverCase{"ArchiveDeclaredOverTheLimit",
                  [](RetryTest& fixture) {
                    ResponseRule rule;
                    // One byte over the limit is enough. The declared length alone triggers the
                    // refusal, so no body of that size has to be sent.
                    rule.declaredLength = maxReleaseArchiveSize + 1;
                    fixture.host().setRule(fixture.assetPath(), rule);
                  },
                  [](RetryTest&) {
                    return std::string(
                        "download failed: release archive exceeds the 268435456-byte compressed "
                        "safety limit");
                  },
                  1, 0, 1},
        NeverCase{"ManifestOverTheLimit",
                  [](RetryTest& fixture) {
                    ResponseRule rule;
                    // A body without an end has no size to check beforehand; the limit has to act
                    // on the bytes as they arrive.
                    rule.endless = true;
                    fixture.host().setRule(fixture.manifestPath(), rule);
                  },
                  [](RetryTest&) {
                    return std::string("checksum manifest unavailable: checksums.txt exceeds the 1 MiB safety limit");
                  },
                  1, 1, 2},
        NeverCase{"ManifestThatCannotBeRead", [](RetryTest& fixture) { fixture.writeManifest("zz  other.tar.gz\n"); },
                  [](RetryTest&) {
                    return std::string("checksum manifest unavailable: invalid SHA-256 checksum for other.tar.gz");
                  },
                  1, 1, 2},
        NeverCase{"UnsafeRedirect",
                  [](RetryTest& fixture) {
                    ResponseRule rule;
                    rule.status = 302;
                    // The redirect leaves https, and the error names this target. The host counts
                    // a single connection and a single archive request, so the fetch is not
                    // started again.
                    rule.location = "http://127.0.0.1:9/vantrel.tar.gz";
                    fixture.host().setRule(fixture.assetPath(), rule);
                  },
                  [](RetryTest&) {
                    return std::string(
                        "download failed: Get \"http://127.0.0.1:9/vantrel.tar.gz\": refusing unsafe "
                        "redirect to a non-https URL");
                  },
                  1, 0, 1},
        NeverCase{"TooManyRedirects",
                  [](RetryTest& fixture) {
                    // The archive path is requested once and the host sees six connections, so the
                    // chain is walked a single time and not restarted after the failure.
                    fixture.host().setRedirectChain(fixture.assetPath(), 6, fixture.url("/elsewhere"));
                  },
                  [](RetryTest& fixture) {
                    return "download failed: Get \"" + fixture.url("/elsewhere") + "\": too many redirects";
                  },
                  1, 0, 6},
        NeverCase{"WholeRequestLimit",
                  [](RetryTest& fixture) {
                    // Long enough for the request to go out even on a small machine under emulation.
                    fixture.limitTimes(
                        {.connectMs = 15000, .responseHeaderMs = 30000, .requestMs = 3000, .expectContinueMs = 1000});
                    // The body trickles at 100 bytes every 100 ms, about 3000 bytes in the 3 s
                    // allowed. Data keeps flowing and the header limit is ten times longer, so the
                    // whole-request limit is the one that ends the transfer.
                    ResponseRule rule;
                    rule.chunkBytes = 100;
                    rule.chunkIntervalMs = 100;
                    fixture.host().setRule(fixture.assetPath(), rule);
                  },
                  [](RetryTest& fixture) {
                    return "download failed: Get \"" + fixture.url(fixture.assetPath()) +
                           "\": whole-request time limit of 3s exceeded";
                  },
                  1, 0, 1}),
    [](const ::testing::TestParamInfo<NeverCase>& param) { return std::string(param.param.name); });

// ---- HTTP/2 stream resets, with nghttpd as the server -----------------------

class StreamResetTest : public RetryTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so the empty
    // optionals below are not touched.
    if (!testing::Nghttpd::installed()) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
    // nghttpd serves the same directory as the local host, so the published archive and manifest
    // are found under the same paths.
    server_.emplace(root_, nullptr);
    // The front passes traffic to nghttpd's port and presents the host's certificates, which the
    // client already trusts.
    front_.emplace(server_->port(), host_->certificates());
  }
  ReleaseSource frontSource() const {
    ReleaseSource source = localSource();
    source.host = front_->hostAndPort();
    return source;
  }
  // Streams opened by a client have odd numbers, so the first request on a new connection is
  // stream 1. Error code 2 is INTERNAL_ERROR in HTTP/2.
  std::string resetCause(int stream) const {
    return "download failed: Get \"https://" + front_->hostAndPort() + kReleasePath + kAsset + "\": HTTP/2 stream " +
           std::to_string(stream) + " was not closed cleanly: INTERNAL_ERROR (err 2)";
  }

  std::optional<testing::Nghttpd> server_;
  // Declared after server_ and so destroyed before it, which means that the front goes away while
  // the server it connects to still exists.
  std::optional<testing::Http2ResetFront> front_;
};

TEST_F(StreamResetTest, AResetStreamIsFetchedAgain) {
  // Just the next stream is reset, so the second archive request and the manifest go through.
  front_->resetNextStreams(1);
  const Outcome outcome = downloadWith(frontSource());
  ASSERT_EQ(outcome.error, "");
  expectWaitsWithin({{900, 1100}});
  EXPECT_EQ(outcome.err, testing::kProgressLine + retryLine(1, resetCause(1)));
  expectPublished();
  EXPECT_EQ(front_->resetCount(), 1);
  EXPECT_EQ(front_->requestCount(), 3);  // the archive twice, then the manifest
}

// nghttpd sends Last-Modified but answers a range with the whole file: the
// first attempt's piece of the body could be resumed from and does not
// count, every later attempt starts again and brings no more than that.
TEST_F(StreamResetTest, StreamsResetEveryTimeFailAfterThreeAttemptsThatBroughtNothingNew) {
  // A Last-Modified in the second of the response's Date is no strong
  // validator: the archive's time is set an hour back, as a release's is.
  const struct timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // Both times are set, access first and modification second; Last-Modified is taken from the
  // latter. This must happen before the download asks for the file.
  ASSERT_EQ(::utimensat(AT_FDCWD, archivePath_.c_str(), anHourAgo, 0), 0);
  // 100 is far more than the download will open, so no request gets through by using up the
  // resets.
  front_->resetNextStreams(100);
  const Outcome outcome = downloadWith(frontSource());
  // Each attempt is a new stream; its number depends on whether libcurl
  // kept the connection.
  const auto anyStream = [](const std::string& text) {
    // The stream number is masked in the error and the output, since a reused connection would
    // count on from 1 while a new one starts there again.
    return std::regex_replace(text, std::regex("HTTP/2 stream [0-9]+ "), "HTTP/2 stream N ");
  };
  const std::string cause = anyStream(resetCause(1));
  EXPECT_EQ(anyStream(outcome.error), cause);
  // The wait of about 1 s comes twice: the first attempt made progress and is not counted, so the
  // next failure is again the first that counts. After it follow the usual 3 s and the end.
  expectWaitsWithin({{900, 1100}, {900, 1100}, {2700, 3300}});
  EXPECT_EQ(anyStream(outcome.err),
            testing::kProgressLine + retryLine(1, cause) + retryLine(1, cause) + retryLine(3, cause));
  // Four resets are the one uncounted attempt and the three counted ones. Four requests in total
  // also show that the manifest was not asked for.
  EXPECT_EQ(front_->resetCount(), 4);
  EXPECT_EQ(front_->requestCount(), 4);
  EXPECT_FALSE(testing::pathExists(dirName(dest_)));
}

}  // namespace
}  // namespace vantrel
