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

TEST(URLRuleTest, RefusesEverythingElseNamingTheURLMasked) {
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
    EXPECT_EQ(result.error().message(), "refusing non-https URL: " + maskURL(url));
    EXPECT_EQ(result.error().cause(), nullptr) << "the parse error is not passed on";
  }
  // A byte that would break the message's line is escaped; the rest of the
  // URL still reads as given.
  auto control = validateURLScheme("https://example.com/\x01\n");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message(), "refusing non-https URL: https://example.com/\\x01\\n");
}

TEST(URLRuleTest, MasksTheUserInformationInTheRefusal) {
  auto result = validateURLScheme("https://anna:s3cret@example.com/x?sig=abc");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "refusing non-https URL: https://***@example.com/x?...");
}

TEST(URLRuleTest, MasksUserInformationAndQueryAndDropsTheFragment) {
  static const struct {
    std::string url;
    std::string masked;
  } cases[] = {
      {"https://example.com/x", "https://example.com/x"},
      {"https://anna@example.com/x", "https://***@example.com/x"},
      {"https://ghp_TOKEN@example.com/x", "https://***@example.com/x"},
      {"https://anna:pw@example.com/x", "https://***@example.com/x"},
      {"https://anna:@example.com", "https://***@example.com"},
      {"https://@example.com", "https://***@example.com"},
      {"http://proxy:p@ss@127.0.0.1:3128", "http://***@127.0.0.1:3128"},
      {"anna:pw@proxy.example:3128", "***@proxy.example:3128"},
      {"https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"https://example.com?u=a:b@c", "https://example.com?..."},
      {"https://objects.example/o?X-Amz-Signature=abc#frag", "https://objects.example/o?..."},
      {"https://example.com/x#a?b", "https://example.com/x"},  // a fragment is never sent
      {"https://anna:pw@example.com#x@y", "https://***@example.com"},
      {"https://anna:pw@example.com?x@y/", "https://***@example.com?..."},
      // "://" further on is no scheme's: the user information still comes first.
      {"anna:pw@proxy.example:3128/x://y", "***@proxy.example:3128/x://y"},
      {"proxy.example/x://anna:pw@y", "proxy.example/x://anna:pw@y"},
      {"https://example.com/a://b:c@d", "https://example.com/a://b:c@d"},
      {"https:anna:pw@host", "***@host"},  // no slash: libcurl reads user "https"
      // libcurl takes one to three slashes after the scheme.
      {"https:/anna:pw@proxy.example", "https:/***@proxy.example"},
      {"https:///anna:pw@proxy.example/x", "https:///***@proxy.example/x"},
      {"https:///::1]:pw@proxy.example/x", "https:///***@proxy.example/x"},
      {"https:/example.com/a:b@c", "https:/example.com/a:b@c"},
      // libcurl's schemes may begin with a digit, "+", "-" or ".".
      {"-ttps://k::1]:8ret@evil.exampR/", "-ttps://***@evil.exampR/"},
      {"1ab://u:p@host/", "1ab://***@host/"},
      {".+-://u:p@host/", ".+-://***@host/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskURL(c.url), c.masked) << c.url;
    EXPECT_EQ(maskURL(c.masked), c.masked) << c.url;
  }
}

TEST(URLRuleTest, ALongTextIsCutWithAMarkAndNeverInsideACharacter) {
  const std::string host = "https://example.com/";
  const std::string cut(kCutMark);
  const std::string euro = "\xE2\x82\xAC";
  const std::string fits = host + std::string(maxShownTextBytes - host.size(), 'a');
  EXPECT_EQ(maskURL(fits), fits);
  const std::string longer = fits + "a";
  EXPECT_EQ(maskURL(longer), longer.substr(0, maxShownTextBytes - cut.size()) + cut);
  EXPECT_EQ(maskURL(maskURL(longer)), maskURL(longer));
  // A character across the cut goes whole.
  const std::string wide =
      host + std::string(maxShownTextBytes - cut.size() - host.size() - 1, 'a') + euro + std::string(20, 't');
  EXPECT_EQ(cutText(wide, maxShownTextBytes), wide.substr(0, maxShownTextBytes - cut.size() - 1) + cut);
  // The query of a long URL is masked before the cut.
  EXPECT_EQ(maskURL(host + "x?" + std::string(5000, 's')), host + "x?...");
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

}  // namespace
}  // namespace vantrel
