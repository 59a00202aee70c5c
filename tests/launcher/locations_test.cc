/*
 * Checks which environment variable decides the cache directory, the path of the cached binary and
 * the default install directory. Each row sets or clears all four variables before the three
 * functions are called, so the settings of the machine running the test don't matter.
 */
#include "launcher/locations.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/environment.h"

namespace vantrel {
namespace {

struct Environment {
  // An empty optional means unset, while "" means set but empty. The rows fill these fields by
  // position, so their order matters.
  std::optional<std::string> zelkCache, xdgCache, home, tmpdir;
};

void apply(const Environment& env, testing::ScopedEnvironment& scope) {
  const auto set = [&](const char* name, const std::optional<std::string>& value) {
    scope.assign(name, value ? value->c_str() : nullptr);
  };
  set("ZELK_CACHE_DIR", env.zelkCache);
  set("XDG_CACHE_HOME", env.xdgCache);
  set("HOME", env.home);
  set("TMPDIR", env.tmpdir);
}

// The cache setting is used as given, while the others get a suffix. The binary path is also
// normalized: "rel//c/../d" stays as it is for the cache but gives "rel/d/0.8.1/vantrel". The
// install directory ignores both cache variables and falls back from HOME to TMPDIR, then /tmp.
TEST(LocationsTest, FirstSettingWinsAndEmptyCountsAsUnset) {
  static const struct {
    Environment env;
    std::string cache, binary, managed;
  } cases[] = {
      {{"/srv/c/", {}, "/home/u", {}}, "/srv/c/", "/srv/c/0.8.1/vantrel", "/home/u/.local/bin"},
      {{"", "/x", {}, {}}, "/x/vantrel", "/x/vantrel/0.8.1/vantrel", "/tmp/vantrel-managed"},
      {{{}, {}, "/home/u", {}}, "/home/u/.cache/vantrel", "/home/u/.cache/vantrel/0.8.1/vantrel", "/home/u/.local/bin"},
      {{{}, {}, {}, {}}, "/tmp/vantrel", "/tmp/vantrel/0.8.1/vantrel", "/tmp/vantrel-managed"},
      {{{}, {}, "", ""}, "/tmp/vantrel", "/tmp/vantrel/0.8.1/vantrel", "/tmp/vantrel-managed"},
      {{{}, {}, {}, "/var/t"}, "/var/t/vantrel", "/var/t/vantrel/0.8.1/vantrel", "/var/t/vantrel-managed"},
      {{{}, "cache", "/home/u", {}}, "cache/vantrel", "cache/vantrel/0.8.1/vantrel", "/home/u/.local/bin"},
      {{"rel//c/../d", {}, {}, {}}, "rel//c/../d", "rel/d/0.8.1/vantrel", "/tmp/vantrel-managed"},
      {{{}, "/xdg", "/h", "/t"}, "/xdg/vantrel", "/xdg/vantrel/0.8.1/vantrel", "/h/.local/bin"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnvironment scope;
    apply(c.env, scope);
    EXPECT_EQ(cacheDir(), c.cache);
    EXPECT_EQ(binPath(), c.binary);
    EXPECT_EQ(defaultManagedInstallDir(), c.managed);
  }
}

}  // namespace
}  // namespace vantrel
