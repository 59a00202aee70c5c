#include <gtest/gtest.h>

#include <string>

#include "release/url_rule.h"

namespace vantrel {
namespace {

TEST(URLRuleTest, AcceptsHTTPSWithAHostAndNoUserInformation) {
  for (const char* url : {
           "https://example.com/x",
           "HTTPS://example.com/x",
           "HtTpS://example.com",
           "https://127.0.0.1:8443/a/b?c=d@e#f@g",
           "https://[::1]:443/",
           "https://example.com:/x",
           "https://example.com/a%20b",
           "https://bücher.example/",
       }) {
    EXPECT_TRUE(validateURLScheme(url).has_value()) << url;
  }
}

TEST(URLRuleTest, RefusesEverythingElseNamingTheURLAsGiven) {
  for (const char* url : {
           "http://example.com/x",
           "ftp://example.com/x",
           "example.com/x",
           "//example.com/x",
           "",
           "https:",
           "https://",
           "https:///x",
           "https:/example.com/x",
           "https:example.com",
           "https://:443/x",
           "https://[]/x",
           "https://user@example.com/x",
           "https://@example.com/x",
           "https://a@b@example.com/x",
           "://example.com",
           "https://exa mple.com/",
           "https://example.com:80x/",
           "https://example.com/%zz",
           "https://example.com/x#%",
           "https://example.com\\@evil.example/",
           "https://[::1/",
       }) {
    auto result = validateURLScheme(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().message(), std::string("refusing non-https URL: ") + url);
    EXPECT_EQ(result.error().cause(), nullptr) << "the parse error is not passed on";
  }
  // A byte that would break the message's line is escaped; the rest of the
  // URL still reads as given.
  auto control = validateURLScheme("https://example.com/\x01\n");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message(), "refusing non-https URL: https://example.com/\\x01\\n");
}

TEST(URLRuleTest, MasksAPasswordInTheRefusal) {
  auto result = validateURLScheme("https://anna:s3cret@example.com/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "refusing non-https URL: https://anna:xxxxx@example.com/x");
}

TEST(URLRuleTest, RedactsOnlyThePasswordOfTheUserInformation) {
  static const struct {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"https://example.com/x", "https://example.com/x"},
      {"https://anna@example.com/x", "https://anna@example.com/x"},
      {"https://anna:pw@example.com/x", "https://anna:xxxxx@example.com/x"},
      {"https://anna:@example.com", "https://anna:xxxxx@example.com"},
      {"http://proxy:p@ss@127.0.0.1:3128", "http://proxy:xxxxx@127.0.0.1:3128"},
      {"anna:pw@proxy.example:3128", "anna:xxxxx@proxy.example:3128"},
      {"https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"https://example.com?u=a:b@c", "https://example.com?u=a:b@c"},
      // "://" further on is no scheme's: the user information still comes first.
      {"anna:pw@proxy.example:3128/x://y", "anna:xxxxx@proxy.example:3128/x://y"},
      {"proxy.example/x://anna:pw@y", "proxy.example/x://anna:pw@y"},
      {"https://example.com/a://b:c@d", "https://example.com/a://b:c@d"},
      {"https:anna:pw@host", "https:xxxxx@host"},  // no slash: libcurl reads user "https"
      // libcurl takes one to three slashes after the scheme.
      {"https:/anna:pw@proxy.example", "https:/anna:xxxxx@proxy.example"},
      {"https:///anna:pw@proxy.example/x", "https:///anna:xxxxx@proxy.example/x"},
      {"https:///::1]:pw@proxy.example/x", "https:///:xxxxx@proxy.example/x"},
      {"https:/example.com/a:b@c", "https:/example.com/a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.url), c.redacted) << c.url;
}

TEST(URLRuleTest, ASchemeIsALetterThenSchemeCharactersUpToTheColon) {
  const struct {
    std::string_view text;
    size_t length;
  } cases[] = {
      {"https://h/", 5}, {"HTTPS:x", 5},   {"a+b-c.d9:", 8}, {"x:", 1}, {":x", 0},   {"9http://h", 0},
      {"+a:", 0},        {"ht tp://h", 0}, {"https", 0},     {"", 0},   {"/p:x", 0}, {"a_b:", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(urlSchemeLength(c.text), c.length) << c.text;
}

TEST(URLRuleTest, TraceHidesPasswordsAndQueries) {
  static const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://example.com/x", "https://example.com/x"},
      {"https://anna:pw@example.com/x?sig=abc", "https://anna:xxxxx@example.com/x?..."},
      {"https://objects.example/o?X-Amz-Signature=abc#frag", "https://objects.example/o?..."},
      {"https://example.com/x#a?b", "https://example.com/x#a?b"},  // a fragment is never sent
  };
  for (const auto& c : cases) EXPECT_EQ(traceURL(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace vantrel
