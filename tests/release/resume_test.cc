// Archive transfers that break and go on: a host that cuts the body at
// chosen offsets, with each kind of validator, and the answers to a range
// that must make the transfer start again. For each, the archive requests
// the host saw and the binary that was published.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/sha256.h"
#include "pipeline_fixture.h"
#include "release/http_get.h"
#include "release/identity.h"
#include "release/retry.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

using testing::readFile;
using testing::ResponseRule;

const std::string kStrong = "\"v1\"";
const std::string kWeak = "W/\"v1\"";
const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

class ResumeTest : public testing::PipelineTest {
 public:
  ResumeTest() : sleep_(releaseRetrySleep, std::function<void(int64_t)>([this](int64_t ms) { waits_.push_back(ms); })) {
    publish(readFile(VANTREL_TEST_STANDIN));
  }

  /// `k` fifths of the archive, as a byte offset.
  int64_t fifths(int k) const { return static_cast<int64_t>(readFile(archivePath_).size()) * k / 5; }
  /// The archive served with these validators and with ranges.
  static ResponseRule served(const std::string& etag, const std::string& lastModified = "") {
    ResponseRule rule;
    rule.etag = etag;
    rule.lastModified = lastModified;
    rule.ranges = true;
    return rule;
  }
  /// From now on the archive is served as `rule`, and the next requests
  /// under it are cut at these fifths of the file.
  void serveCutAt(ResponseRule rule, const std::vector<int>& cuts) {
    host_->setRule(assetPath(), rule);
    for (int k : cuts) {
      rule.cutAt = fifths(k);
      host_->queueRule(assetPath(), rule);
    }
  }
  void queue(const ResponseRule& rule) { host_->queueRule(assetPath(), rule); }
  /// The archive with a strong ETag, cut at two fifths, then answered once
  /// with a 206 that `spoil` makes something other than the rest.
  void serveBadRangeAfterACut(const std::function<void(ResponseRule&)>& spoil) {
    ResponseRule rule = served(kStrong);
    serveCutAt(rule, {2});
    spoil(rule);
    queue(rule);
  }
  /// Another build's archive, about as large as the release's.
  static std::string otherArchive() {
    return testing::releaseTar(readFile(VANTREL_TEST_STANDIN) + "another build").tarGz();
  }

  /// Range and If-Range of each archive request ("-" when absent), with an
  /// offset of k fifths written "@k".
  std::vector<std::string> archiveRequests() const {
    std::vector<std::string> seen;
    for (const auto& request : host_->requests()) {
      if (request.target != assetPath()) continue;
      std::string range = "-";
      std::string ifRange = "-";
      for (const std::string& header : request.headers) {
        if (header.starts_with("Range: ")) range = header.substr(7);
        if (header.starts_with("If-Range: ")) ifRange = header.substr(10);
      }
      for (int k = 1; k < 5; ++k) {
        const std::string offset = "bytes=" + std::to_string(fifths(k)) + "-";
        if (range == offset) range = "bytes=@" + std::to_string(k) + "-";
      }
      seen.push_back(range + " " + ifRange);
    }
    return seen;
  }

  std::vector<int64_t> waits_;
  testing::ScopedHook<std::function<void(int64_t)>> sleep_;
};

std::function<void(ResponseRule&)> lengthShift(int64_t shift, bool declared) {
  return [=](ResponseRule& rule) {
    rule.rangeLengthShift = shift;
    rule.declareLength = declared;
  };
}

struct ResumeCase {
  const char* name;
  std::function<void(ResumeTest&)> arrange;
  std::vector<std::string> requests;  // archiveRequests()
  size_t waits;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeCasesTest : public ResumeTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeCasesTest, PublishesTheReleasesBinary) {
  const ResumeCase& c = GetParam();
  c.arrange(*this);
  const Outcome outcome = downloadWith(localSource());
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN));
  EXPECT_EQ(archiveRequests(), c.requests);
  ASSERT_EQ(waits_.size(), c.waits);
  // Every wait is the first one, whether or not the attempt counted: no
  // attempt came after a second counted failure.
  for (int64_t wait : waits_) {
    EXPECT_GE(wait, 900);
    EXPECT_LE(wait, 1100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeCasesTest,
    ::testing::Values(ResumeCase{"StrongETag",
                                 [](ResumeTest& fixture) { fixture.serveCutAt(ResumeTest::served(kStrong), {2}); },
                                 {"- -", "bytes=@2- " + kStrong},
                                 1},
                      ResumeCase{"LastModifiedOnly",
                                 [](ResumeTest& fixture) { fixture.serveCutAt(ResumeTest::served("", kDate), {2}); },
                                 {"- -", "bytes=@2- " + kDate},
                                 1},
                      ResumeCase{"AWeakETagGivesWayToLastModified",
                                 [](ResumeTest& fixture) { fixture.serveCutAt(ResumeTest::served(kWeak, kDate), {2}); },
                                 {"- -", "bytes=@2- " + kDate},
                                 1},
                      ResumeCase{"AWeakETagAloneStartsAgain",
                                 [](ResumeTest& fixture) { fixture.serveCutAt(ResumeTest::served(kWeak), {2}); },
                                 {"- -", "- -"},
                                 1},
                      ResumeCase{"NoValidatorStartsAgain",
                                 [](ResumeTest& fixture) { fixture.serveCutAt(ResumeTest::served(""), {2}); },
                                 {"- -", "- -"},
                                 1},
                      ResumeCase{"AHostThatIgnoresRanges",
                                 [](ResumeTest& fixture) {
                                   ResponseRule rule = ResumeTest::served(kStrong);
                                   rule.ranges = false;
                                   fixture.serveCutAt(rule, {3});
                                 },
                                 {"- -", "bytes=@3- " + kStrong},
                                 1},
                      // The range is refused by its first byte or its total; the same
                      // attempt asks again for the whole file, without a wait.
                      ResumeCase{"AnotherStart",
                                 [](ResumeTest& fixture) {
                                   ResponseRule rule = ResumeTest::served(kStrong);
                                   fixture.serveCutAt(rule, {2});
                                   rule.rangeStartShift = 1;
                                   fixture.queue(rule);
                                 },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"AnotherTotal",
                                 [](ResumeTest& fixture) {
                                   ResponseRule rule = ResumeTest::served(kStrong);
                                   fixture.serveCutAt(rule, {2});
                                   rule.rangeTotalShift = 1;
                                   fixture.queue(rule);
                                 },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      // A 206 that is not exactly the rest: the held bytes are dropped
                      // and the same attempt asks for the whole file.
                      ResumeCase{"ABodyLongerThanItsRange",
                                 [](ResumeTest& fixture) { fixture.serveBadRangeAfterACut(lengthShift(10, true)); },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"ABodyLongerThanItsRangeUndeclared",
                                 [](ResumeTest& fixture) { fixture.serveBadRangeAfterACut(lengthShift(10, false)); },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"ABodyShorterThanItsRange",
                                 [](ResumeTest& fixture) { fixture.serveBadRangeAfterACut(lengthShift(-10, true)); },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"ABodyShorterThanItsRangeUndeclared",
                                 [](ResumeTest& fixture) { fixture.serveBadRangeAfterACut(lengthShift(-10, false)); },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"AContentCoding",
                                 [](ResumeTest& fixture) {
                                   fixture.serveBadRangeAfterACut(
                                       [](ResponseRule& rule) { rule.rangeHeaders = {"Content-Encoding: gzip"}; });
                                 },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"AnotherETagThanTheIfRange",
                                 [](ResumeTest& fixture) {
                                   fixture.serveBadRangeAfterACut(
                                       [](ResponseRule& rule) { rule.rangeEtag = "\"v2\""; });
                                 },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"NoETagOnTheRange",
                                 [](ResumeTest& fixture) {
                                   fixture.serveBadRangeAfterACut([](ResponseRule& rule) { rule.rangeEtag = ""; });
                                 },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      ResumeCase{"AnotherLastModifiedThanTheIfRange",
                                 [](ResumeTest& fixture) {
                                   ResponseRule rule = ResumeTest::served("", kDate);
                                   fixture.serveCutAt(rule, {2});
                                   rule.rangeLastModified = "Mon, 07 Nov 1994 08:49:37 GMT";
                                   fixture.queue(rule);
                                 },
                                 {"- -", "bytes=@2- " + kDate, "- -"},
                                 1},
                      // RFC 9110 counts a Last-Modified as strong only a second or more
                      // before the Date: without that the body starts again.
                      ResumeCase{"ALastModifiedAfterTheDate",
                                 [](ResumeTest& fixture) {
                                   fixture.serveCutAt(ResumeTest::served("", "Fri, 01 Jan 2100 00:00:00 GMT"), {2});
                                 },
                                 {"- -", "- -"},
                                 1},
                      ResumeCase{"ALastModifiedInTheSecondOfTheDate",
                                 [](ResumeTest& fixture) {
                                   ResponseRule rule = ResumeTest::served("", kDate);
                                   rule.headers = {"Date: " + kDate};
                                   fixture.serveCutAt(rule, {2});
                                 },
                                 {"- -", "- -"},
                                 1},
                      ResumeCase{"ALastModifiedASecondBeforeTheDate",
                                 [](ResumeTest& fixture) {
                                   ResponseRule rule = ResumeTest::served("", kDate);
                                   rule.headers = {"Date: Sun, 06 Nov 1994 08:49:38 GMT"};
                                   fixture.serveCutAt(rule, {2});
                                 },
                                 {"- -", "bytes=@2- " + kDate},
                                 1},
                      ResumeCase{"A416",
                                 [](ResumeTest& fixture) {
                                   fixture.serveCutAt(ResumeTest::served(kStrong), {2});
                                   ResponseRule refused;
                                   refused.status = 416;
                                   fixture.queue(refused);
                                 },
                                 {"- -", "bytes=@2- " + kStrong, "- -"},
                                 1},
                      // The first attempt got part of another build; If-Range no longer
                      // names the file, so the host sends the whole new one.
                      ResumeCase{"TheFileChangedBetweenAttempts",
                                 [](ResumeTest& fixture) {
                                   ResponseRule first = ResumeTest::served("\"old\"");
                                   first.body = fixture.otherArchive();
                                   first.cutAt = 1000;
                                   fixture.queue(first);
                                   fixture.serveCutAt(ResumeTest::served(kStrong), {});
                                 },
                                 {"- -", "bytes=1000- \"old\""},
                                 1},
                      // Each attempt brings a fifth more: none of them counts.
                      ResumeCase{"BreaksEveryFifth",
                                 [](ResumeTest& fixture) {
                                   fixture.serveCutAt(ResumeTest::served(kStrong), {1, 2, 3, 4});
                                 },
                                 {"- -", "bytes=@1- " + kStrong, "bytes=@2- " + kStrong, "bytes=@3- " + kStrong,
                                  "bytes=@4- " + kStrong},
                                 4}),
    [](const ::testing::TestParamInfo<ResumeCase>& param) { return std::string(param.param.name); });

// A host that ignores If-Range sends the rest of a file that has changed:
// the pieces do not make the release, and the digest says so.
TEST_F(ResumeTest, TheDigestDecidesWhenAHostIgnoresIfRange) {
  ResponseRule first = served(kStrong);
  // Another file of the same length, changed where the first attempt reads.
  first.body = readFile(archivePath_);
  (*first.body)[500] ^= 1;
  first.cutAt = 1000;
  queue(first);
  serveCutAt(served(kStrong), {});
  const Outcome outcome = downloadWith(localSource());
  EXPECT_TRUE(outcome.error.starts_with("checksum mismatch: expected " + archiveDigest() + ", got ")) << outcome.error;
  EXPECT_EQ(archiveRequests(), (std::vector<std::string>{"- -", "bytes=1000- " + kStrong}));
  EXPECT_FALSE(testing::pathExists(dirName(dest_)));
}

// A write that fails as the transfer breaks leaves the file short of what
// was counted: the local cause ends the fetch, instead of a retry that would
// resume at an offset the file does not reach.
TEST_F(ResumeTest, AWriteThatFailsAtTheBreakEndsTheFetch) {
  serveCutAt(served(kStrong), {2});
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction given {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &given), 0);
  rlimit small = before;
  small.rlim_cur = static_cast<rlim_t>(fifths(1));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome outcome = downloadWith(localSource());
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &given, nullptr);
  EXPECT_NE(outcome.error.find("RLIMIT_FSIZE"), std::string::npos) << outcome.error;
  EXPECT_EQ(archiveRequests(), (std::vector<std::string>{"- -"}));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ResumeTest, AttemptsThatKeepBringingMoreStopAfterTenInAll) {
  ResponseRule rule = served(kStrong);
  host_->setRule(assetPath(), rule);
  const int64_t size = static_cast<int64_t>(readFile(archivePath_).size());
  for (int k = 1; k <= 12; ++k) {
    rule.cutAt = size * k / 20;
    queue(rule);
  }
  const Outcome outcome = downloadWith(localSource());
  EXPECT_EQ(outcome.error, "download failed: Get \"" + url(assetPath()) + "\": transfer closed with " +
                               std::to_string(size - size * 10 / 20) + " bytes remaining to read");
  EXPECT_EQ(host_->requestCount(assetPath()), maxFetchAttemptsInAll);
  EXPECT_EQ(waits_.size(), 9u);
  EXPECT_EQ(host_->requestCount(manifestPath()), 0);
}

// Breaks that bring nothing new count: the third ends the fetch even though
// the file could be resumed.
TEST_F(ResumeTest, BreaksThatBringNothingNewUseUpTheAttempts) {
  ResponseRule rule = served(kStrong);
  rule.cutAt = fifths(2);
  host_->setRule(assetPath(), rule);
  const Outcome outcome = downloadWith(localSource());
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_EQ(archiveRequests(),
            (std::vector<std::string>{"- -", "bytes=@2- " + kStrong, "bytes=@2- " + kStrong, "bytes=@2- " + kStrong}));
  ASSERT_EQ(waits_.size(), 3u);
  EXPECT_GE(waits_[2], 2700);
}

// The digest the transfer takes on the way in stands for a read of the
// file: it starts again with the body and goes on across a resumed one.
TEST_F(ResumeTest, TheDigestTakenOnTheWayInIsThatOfTheFile) {
  const struct {
    const char* what;
    std::function<void(ResumeTest&)> arrange;
    int attempts;
  } cases[] = {
      {"in one piece", [](ResumeTest& fixture) { fixture.serveCutAt(served(kStrong), {}); }, 1},
      {"resumed twice",
       [](ResumeTest& fixture) {
         fixture.serveCutAt(served(kStrong), {1, 3});
       },
       3},
      {"started again by the next attempt", [](ResumeTest& fixture) { fixture.serveCutAt(served(""), {2}); }, 2},
      {"started again by the same attempt",
       [](ResumeTest& fixture) {
         fixture.serveCutAt(served(kStrong), {2});
         ResponseRule refused;
         refused.status = 416;
         fixture.queue(refused);
       },
       2},
      {"a changed file started again",
       [](ResumeTest& fixture) {
         ResponseRule first = served("\"old\"");
         first.body = fixture.otherArchive();
         first.cutAt = 1000;
         fixture.queue(first);
         fixture.serveCutAt(served(kStrong), {});
       },
       2},
  };
  const std::string archive = readFile(archivePath_);
  const auto expected = sha256Of(archive);
  ASSERT_TRUE(expected.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    const std::string dest = dir_.at(std::string("archive ") + c.what);
    ResumableDownload download(url(assetPath()), dest, maxReleaseArchiveSize);
    Status attempted = fail("no attempt");
    for (int attempt = 0; attempt < c.attempts; ++attempt) {
      EXPECT_FALSE(download.arrivedDigest().has_value());
      FetchReport report;
      attempted = download.attempt(report);
    }
    ASSERT_TRUE(attempted.has_value()) << attempted.error().message();
    EXPECT_EQ(readFile(dest), archive);
    EXPECT_EQ(download.arrivedDigest(), *expected);
  }
}

}  // namespace
}  // namespace vantrel
