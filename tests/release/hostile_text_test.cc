// Text from a hostile host on the launcher's lines: header values and URLs
// thousands of bytes long, signed redirect targets and tokens in the user
// name. Every line, trace lines included, stays within one pipe write, shows
// each URL once and masked, and shows no secret.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/platform_unix.h"
#include "core/trace.h"
#include "pipeline_fixture.h"
#include "release/retry.h"
#include "support/files.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

using testing::ResponseRule;

const std::string kSecret = "S3CR3TSIGNATURE";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class HostileTextTest : public testing::PipelineTest {
 public:
  HostileTextTest()
      : sleep_(releaseRetrySleep, std::function<void(int64_t)>([](int64_t) {})), trace_(detail::traceSetting, 1) {
    publish(testing::readFile(VANTREL_TEST_STANDIN));
  }

  /// The lines of a traced download from the local host, and the final
  /// error line as the launcher writes it ("" on success).
  std::vector<std::string> linesOfADownload(std::string& error) {
    const Outcome outcome = downloadWith(localSource());
    error = outcome.error;
    std::vector<std::string> lines = linesOf(outcome.err);
    if (!error.empty()) lines.push_back("vantrel: " + error);
    return lines;
  }

  using PipelineTest::assetPath;
  using PipelineTest::url;
  testing::ReleaseHost& host() { return *host_; }

  testing::ScopedHook<std::function<void(int64_t)>> sleep_;
  testing::ScopedHook<int> trace_;
};

struct HostileCase {
  const char* name;
  std::function<void(HostileTextTest&)> arrange;
  std::string marker;  // the hostile text, or the start of it, that no line may show whole
  bool succeeds;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTextCasesTest : public HostileTextTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTextCasesTest, EveryLineStaysWithinOneWriteAndShowsNoSecret) {
  const HostileCase& c = GetParam();
  c.arrange(*this);
  std::string error;
  const auto lines = linesOfADownload(error);
  EXPECT_EQ(error.empty(), c.succeeds) << error;
  bool cut = false;
  for (const std::string& line : lines) {
    // Cut where the text enters the line: the bound of the write itself, a
    // last resort that leaves exactly maxLineBytes, never has to act.
    EXPECT_LT(line.size() + 1, maxLineBytes) << line.substr(0, 200);
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(c.marker), std::string::npos) << line.substr(0, 200);
    cut = cut || line.find(kCutMark) != std::string::npos;
    // A URL appears once in a line: the long one is never repeated.
    EXPECT_LE(occurrences(line, "/AAAAAAAAAA"), 1u) << line.substr(0, 200);
  }
  EXPECT_TRUE(cut) << "no line shows the hostile text cut";
}

const std::string kLong(9000, 'A');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTextCasesTest,
    ::testing::Values(HostileCase{"AHugeETagOnABrokenTransfer",
                                  [](HostileTextTest& fixture) {
                                    ResponseRule rule;
                                    rule.etag = "\"" + kLong + "\"";
                                    rule.ranges = true;
                                    fixture.host().setRule(fixture.assetPath(), rule);
                                    rule.cutAt = 1000;
                                    fixture.host().queueRule(fixture.assetPath(), rule);
                                  },
                                  "\"" + kLong + "\"", true},
                      HostileCase{"AHugePlainHttpLocation",
                                  [](HostileTextTest& fixture) {
                                    ResponseRule rule;
                                    rule.status = 302;
                                    rule.location = "http://127.0.0.1:9/" + kLong;
                                    fixture.host().setRule(fixture.assetPath(), rule);
                                  },
                                  kLong, false},
                      HostileCase{"AHugeContentRange",
                                  [](HostileTextTest& fixture) {
                                    ResponseRule rule;
                                    rule.etag = "\"v1\"";
                                    rule.ranges = true;
                                    fixture.host().setRule(fixture.assetPath(), rule);
                                    rule.cutAt = 1000;
                                    fixture.host().queueRule(fixture.assetPath(), rule);
                                    ResponseRule spoilt = rule;
                                    spoilt.cutAt = -1;
                                    spoilt.rangeHeaders = {"Content-Encoding: " + kLong};
                                    fixture.host().queueRule(fixture.assetPath(), spoilt);
                                  },
                                  kLong, true},
                      HostileCase{"ASignedRedirectTargetThatBreaks",
                                  [](HostileTextTest& fixture) {
                                    ResponseRule redirect;
                                    redirect.status = 302;
                                    redirect.location =
                                        fixture.url("/objects/" + kLong + "?X-Amz-Signature=" + kSecret + "#f");
                                    fixture.host().setRule(fixture.assetPath(), redirect);
                                    ResponseRule broken;
                                    broken.stopAfter = 100;
                                    fixture.host().setRule("/objects/" + kLong, broken);
                                  },
                                  kLong, false},
                      HostileCase{"ATokenAsTheUserName",
                                  [](HostileTextTest& fixture) {
                                    ResponseRule redirect;
                                    redirect.status = 302;
                                    redirect.location = "https://" + kSecret +
                                                        "@127.0.0.1:" + std::to_string(fixture.host().port()) + "/" +
                                                        kLong;
                                    fixture.host().setRule(fixture.assetPath(), redirect);
                                  },
                                  kLong, false}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantrel
