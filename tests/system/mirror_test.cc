// The installed launcher with VANTREL_RELEASE_MIRROR: a corporate mirror
// behind its own proxy, an air-gapped machine with the two files on disk,
// and the values that are refused before anything is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"
#include "support/https/tcp_server.h"
#include "system/system_fixture.h"

namespace vantrel::testing {
namespace {

const std::string kProgressLine = "vantrel: downloading v0.8.1 for linux/" VANTREL_TEST_PROCESSOR_WORD "...\n";

void expectInstalledWithoutTheHost(SystemWorld& world, const RunResult& run) {
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, kProgressLine);
  EXPECT_EQ(readFile(world.cachedBinary()), readFile(VANTREL_TEST_STANDIN));
  EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
  EXPECT_EQ(world.host().connectionCount(), 0) << "the built-in release host was contacted";
  EXPECT_EQ(world.proxy().tunnelCount(), 0) << "the built-in release host was asked for";
}

// The mirror is reached the way the release host would be: here through the
// proxy that HTTPS_PROXY names, with a certificate from SSL_CERT_FILE.
TEST(MirrorSystemTest, AnHTTPSMirrorBehindItsOwnProxy) {
  SystemWorld world;
  ReleaseHost::Options options;
  options.root = world.releaseDir();
  options.certDir = world.dir().at("certs");
  options.prefix = "/mirror/vantrel";
  ReleaseHost mirror(options);
  ConnectProxy mirrorProxy(mirror.port());
  const auto run = world.launch(
      {"run"}, {"HTTPS_PROXY=" + mirrorProxy.url(), "VANTREL_RELEASE_MIRROR=https://localhost/mirror/vantrel/"});
  expectInstalledWithoutTheHost(world, run);
  std::vector<std::string> targets;
  for (const auto& request : mirror.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{std::string("/mirror/vantrel/") + releaseAssetName,
                                               "/mirror/vantrel/checksums.txt"}));
  ASSERT_GE(mirrorProxy.tunnelCount(), 1);
  for (const std::string& target : mirrorProxy.connectTargets()) EXPECT_EQ(target, "localhost:443");
}

// A mirror that demands credentials, found in ~/.netrc; the built-in host,
// reached through the other proxy, is never asked.
TEST(MirrorSystemTest, AnHTTPSMirrorWithCredentialsFromTheHomeNetrc) {
  SystemWorld world;
  ReleaseHost::Options options;
  options.root = world.releaseDir();
  options.certDir = world.dir().at("certs");
  options.prefix = "/mirror/vantrel";
  ReleaseHost mirror(options);
  mirror.requireBasicCredentials("anna", "s3cret");
  ConnectProxy mirrorProxy(mirror.port());
  const std::string mirrorValue = "VANTREL_RELEASE_MIRROR=https://localhost/mirror/vantrel";
  const std::string netrc = world.dir().at("home/.netrc");
  writeFile(netrc, "machine localhost\n  login anna\n  password s3cret\n", 0644);
  const auto refused = world.launch({"run"}, {"HTTPS_PROXY=" + mirrorProxy.url(), mirrorValue});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, kProgressLine + "vantrel: refusing unsafe netrc file " + netrc +
                             ": group or others may read or write it (chmod 600 it)\n");
  EXPECT_EQ(mirror.connectionCount(), 0);
  ::chmod(netrc.c_str(), 0600);
  const auto run = world.launch({"run"}, {"HTTPS_PROXY=" + mirrorProxy.url(), mirrorValue});
  expectInstalledWithoutTheHost(world, run);
  EXPECT_EQ(mirror.requestCount(std::string("/mirror/vantrel/") + releaseAssetName), 1);
}

// The two files copied from the release page onto a machine without a
// network: the proxy names a port where nothing listens, so any use of the
// network would fail the run.
TEST(MirrorSystemTest, ADirectoryOnAnAirGappedMachine) {
  SystemWorld world;
  const std::string closedProxy = "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(closedLoopbackPort());
  const auto run = world.launch({"run"}, {closedProxy, "VANTREL_RELEASE_MIRROR=" + world.releaseDir()});
  expectInstalledWithoutTheHost(world, run);
  const auto warm = world.launch({"run"}, {closedProxy, "VANTREL_RELEASE_MIRROR=" + world.releaseDir()});
  EXPECT_EQ(warm.exitStatus, 0) << warm.err;
  EXPECT_EQ(warm.err, "");
}

struct InvalidCase {
  const char* name;
  const char* value;
  const char* line;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidMirrorTest : public ::testing::TestWithParam<InvalidCase> {};

// Refused before any request and before the package cache is touched, cold
// or warm: a setting that would fail the next download fails every run.
TEST_P(InvalidMirrorTest, FailsWithOneLineBeforeTouchingAnything) {
  const InvalidCase& c = GetParam();
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    SystemWorld world;
    if (warm) world.seedCache(VANTREL_TEST_STANDIN);
    const std::string before = treeListing(world.dir().at("cache"));
    const auto run = world.launch({"run"}, {std::string("VANTREL_RELEASE_MIRROR=") + c.value});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("vantrel: invalid VANTREL_RELEASE_MIRROR: ") + c.line + "\n");
    EXPECT_EQ(treeListing(world.dir().at("cache")), before);
    EXPECT_TRUE(entriesOf(world.tmpdir()).empty());
    EXPECT_EQ(world.host().connectionCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidMirrorTest,
    ::testing::Values(InvalidCase{"PlainHttp", "http://127.0.0.1:9/vantrel",
                                  "plain http is not allowed, use https: \"http://127.0.0.1:9/vantrel\""},
                      InvalidCase{"RelativePath", "mirror/vantrel",
                                  "neither an https URL nor an absolute directory path: \"mirror/vantrel\""},
                      InvalidCase{"OtherScheme", "file:///srv/mirror",
                                  "neither an https URL nor an absolute directory path: \"file:///srv/mirror\""},
                      InvalidCase{"Password", "https://anna:s3cret@localhost/vantrel",
                                  "a user name or password is not allowed: \"https://***@localhost/vantrel\""},
                      InvalidCase{"Query", "https://localhost/vantrel?token=1",
                                  "a query is not allowed: \"https://localhost/vantrel?...\""},
                      InvalidCase{"Fragment", "https://localhost/vantrel#v0.8.1",
                                  "a fragment is not allowed: \"https://localhost/vantrel\""}),
    [](const ::testing::TestParamInfo<InvalidCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantrel::testing
