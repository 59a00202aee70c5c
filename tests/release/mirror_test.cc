// The release mirror: which values of VANTREL_RELEASE_MIRROR are accepted,
// an HTTPS mirror in place of the release host, and a local directory read
// without any network.
#include "release/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "archive/limits.h"
#include "core/path.h"
#include "core/platform_unix.h"
#include "pipeline_fixture.h"
#include "release/curl_api.h"
#include "release/identity.h"
#include "release/manifest.h"
#include "release/pipeline.h"
#include "release/retry.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/https/tcp_server.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

using testing::kAsset;

using testing::pathExists;
using testing::readFile;
using testing::ResponseRule;
using Kind = ReleaseMirror::Kind;

TEST(ReleaseMirrorTest, AcceptsAnHTTPSBaseOrAnAbsoluteDirectory) {
  struct Case {
    const char* value;
    Kind kind;
    const char* base;
  };
  const Case cases[] = {
      {"", Kind::none, ""},
      {"https://mirror.example/vantrel", Kind::https, "https://mirror.example/vantrel"},
      {"https://mirror.example/vantrel/", Kind::https, "https://mirror.example/vantrel"},
      {"https://mirror.example", Kind::https, "https://mirror.example"},
      {"https://mirror.example/", Kind::https, "https://mirror.example"},
      {"HTTPS://Mirror.Example:8443/a/b", Kind::https, "HTTPS://Mirror.Example:8443/a/b"},
      {"https://[::1]:8443/releases", Kind::https, "https://[::1]:8443/releases"},
      {"/srv/mirror", Kind::directory, "/srv/mirror"},
      {"/srv/mirror/", Kind::directory, "/srv/mirror"},
      {"/srv/./mirror//v0.8.1/../", Kind::directory, "/srv/./mirror//v0.8.1/.."},
      {"/", Kind::directory, "/"},
  };
  for (const Case& c : cases) {
    auto mirror = parseReleaseMirror(c.value);
    ASSERT_TRUE(mirror.has_value()) << c.value << ": " << mirror.error().message();
    EXPECT_EQ(mirror->kind, c.kind) << c.value;
    EXPECT_EQ(mirror->base, c.base) << c.value;
  }
}

TEST(ReleaseMirrorTest, RefusesEveryOtherValueAndSaysWhy) {
  struct Case {
    const char* value;
    const char* message;
  };
  const std::string prefix = "invalid VANTREL_RELEASE_MIRROR: ";
  const Case cases[] = {
      {"http://mirror.example/vantrel", "plain http is not allowed, use https: \"http://mirror.example/vantrel\""},
      {"HTTP://mirror.example/", "plain http is not allowed, use https: \"HTTP://mirror.example/\""},
      {"ftp://mirror.example/vantrel",
       "neither an https URL nor an absolute directory path: \"ftp://mirror.example/vantrel\""},
      {"file:///srv/mirror", "neither an https URL nor an absolute directory path: \"file:///srv/mirror\""},
      {"srv/mirror", "neither an https URL nor an absolute directory path: \"srv/mirror\""},
      {"./mirror", "neither an https URL nor an absolute directory path: \"./mirror\""},
      {"~/mirror", "neither an https URL nor an absolute directory path: \"~/mirror\""},
      {"mirror.example/vantrel", "neither an https URL nor an absolute directory path: \"mirror.example/vantrel\""},
      {"https://anna@mirror.example/vantrel",
       "a user name or password is not allowed: \"https://***@mirror.example/vantrel\""},
      {"https://anna:s3cret@mirror.example/vantrel",
       "a user name or password is not allowed: \"https://***@mirror.example/vantrel\""},
      {"https://@mirror.example/vantrel",
       "a user name or password is not allowed: \"https://***@mirror.example/vantrel\""},
      {"https://mirror.example/vantrel?token=abc", "a query is not allowed: \"https://mirror.example/vantrel?...\""},
      {"https://mirror.example/vantrel?", "a query is not allowed: \"https://mirror.example/vantrel?...\""},
      {"https://mirror.example/vantrel#latest", "a fragment is not allowed: \"https://mirror.example/vantrel\""},
      {"https://", "not a valid https URL with a host: \"https://\""},
      {"https:///srv/mirror", "not a valid https URL with a host: \"https:///srv/mirror\""},
      {"https:mirror.example/vantrel", "not a valid https URL with a host: \"https:mirror.example/vantrel\""},
      {"https://mirror example/", "not a valid https URL with a host: \"https://mirror example/\""},
      {"https://mirror.example/a\nvantrel: forged",
       "not a valid https URL with a host: "
       "\"https://mirror.example/a\\nvantrel: forged\""},
  };
  for (const Case& c : cases) {
    auto mirror = parseReleaseMirror(c.value);
    ASSERT_FALSE(mirror.has_value()) << c.value;
    EXPECT_EQ(mirror.error().message(), prefix + c.message);
  }
}

TEST(ReleaseMirrorTest, NamesBothFilesUnderTheBase) {
  const ReleaseMirror https{Kind::https, "https://mirror.example/vantrel"};
  EXPECT_EQ(releaseMirrorLocation(https, "checksums.txt"), "https://mirror.example/vantrel/checksums.txt");
  const ReleaseMirror directory{Kind::directory, "/srv/mirror"};
  EXPECT_EQ(releaseMirrorLocation(directory, kAsset), "/srv/mirror/" + kAsset);
}

TEST(ReleaseMirrorTest, ComesFromTheEnvironmentWhereEmptyIsUnset) {
  testing::ScopedEnvironment env;
  env.unset("VANTREL_RELEASE_MIRROR");
  EXPECT_EQ(releaseMirrorFromEnvironment()->kind, Kind::none);
  env.set("VANTREL_RELEASE_MIRROR", "");
  EXPECT_EQ(releaseMirrorFromEnvironment()->kind, Kind::none);
  auto source = configuredReleaseSource();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->host, builtInReleaseSource().host);
  env.set("VANTREL_RELEASE_MIRROR", "/srv/mirror");
  EXPECT_EQ(configuredReleaseSource()->mirror.base, "/srv/mirror");
  env.set("VANTREL_RELEASE_MIRROR", "http://mirror.example/");
  source = configuredReleaseSource();
  ASSERT_FALSE(source.has_value());
  EXPECT_TRUE(source.error().message().starts_with("invalid VANTREL_RELEASE_MIRROR: ")) << source.error().message();
}

// The local host stands for the built-in release host; a second local host
// is the mirror and serves the release under "/mirror/vantrel".
class MirrorTest : public testing::PipelineTest {
 public:
  using PipelineTest::publishInto;

  MirrorTest()
      : mirrorRoot_(dir_.at("mirror-root")),
        mirrorHost_(testing::ReleaseHost::Options{mirrorRoot_, dir_.at("certs"), 0, "/mirror/vantrel"}) {
    publish(readFile(VANTREL_TEST_STANDIN));
  }

  /// The built-in host (the local one) with `mirror`, read as the launcher
  /// reads the variable.
  ReleaseSource withMirror(const std::string& mirror, const std::string& pin = "") const {
    ReleaseSource source = localSource(pin);
    auto parsed = parseReleaseMirror(mirror);
    EXPECT_TRUE(parsed.has_value()) << mirror;
    if (parsed) source.mirror = *parsed;
    return source;
  }
  std::string mirrorURL(const std::string& file = "") const { return mirrorHost_.url("/mirror/vantrel/" + file); }
  std::string mirrorDirectory() const { return dir_.at("air-gapped"); }
  /// The archive the built-in host serves: the one a build pins.
  std::string genuineArchive() const { return readFile(archivePath_); }

  void expectHostUntouched() { EXPECT_EQ(host_->connectionCount(), 0) << "the built-in host was contacted"; }

 protected:
  std::string mirrorRoot_;
  testing::ReleaseHost mirrorHost_;
};

TEST_F(MirrorTest, AnHTTPSMirrorServesBothFilesAndTheHostIsNeverContacted) {
  publishInto(mirrorRoot_, readFile(VANTREL_TEST_STANDIN_NOISY));
  const Outcome outcome = downloadWith(withMirror(mirrorURL()));  // with a trailing "/"
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.err, testing::kProgressLine);
  EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN_NOISY));
  std::vector<std::string> targets;
  for (const auto& request : mirrorHost_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/mirror/vantrel/" + kAsset, "/mirror/vantrel/checksums.txt"}));
  expectHostUntouched();
}

TEST_F(MirrorTest, AnHTTPSMirrorIsRetriedAndKeepsTheMessagesOfTheHost) {
  std::vector<int64_t> waits;
  testing::ScopedHook<std::function<void(int64_t)>> sleep(
      releaseRetrySleep, std::function<void(int64_t)>([&](int64_t ms) { waits.push_back(ms); }));
  publishInto(mirrorRoot_, readFile(VANTREL_TEST_STANDIN));
  const std::string assetTarget = "/mirror/vantrel/" + kAsset;
  ResponseRule unavailable;
  unavailable.status = 503;
  mirrorHost_.queueRule(assetTarget, unavailable);
  Outcome outcome = downloadWith(withMirror(mirrorURL()));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.err, testing::kProgressLine + "vantrel: retrying in 1s: download failed: HTTP 503 for " +
                             mirrorURL(kAsset) + "\n");
  EXPECT_EQ(waits.size(), 1u);
  // Each failure below is met by a download for a cache without a set: a
  // set in place that passes the readiness check ends a download at once.
  const auto withoutSet = [&](const ReleaseSource& source) {
    ::unlink(dest_.c_str());
    return downloadWith(source);
  };

  ResponseRule missing;
  missing.status = 404;
  mirrorHost_.setRule(assetTarget, missing);
  outcome = withoutSet(withMirror(mirrorURL()));
  EXPECT_EQ(outcome.error, "download failed: HTTP 404 for " + mirrorURL(kAsset));
  mirrorHost_.clearRules();
  mirrorHost_.setRule("/mirror/vantrel/checksums.txt", missing);
  outcome = withoutSet(withMirror(mirrorURL()));
  EXPECT_EQ(outcome.error, "checksum manifest unavailable: HTTP 404 for " + mirrorURL("checksums.txt"));
  mirrorHost_.clearRules();
  const std::string wrong(64, '0');
  testing::writeFile(mirrorRoot_ + "/checksums.txt", wrong + "  " + kAsset + "\n");
  outcome = withoutSet(withMirror(mirrorURL()));
  EXPECT_EQ(outcome.error, "checksum mismatch: expected " + wrong + ", got " +
                               testing::sha256Hex(readFile(mirrorRoot_ + "/" + kAsset)));
  expectHostUntouched();
}

// A local directory with a proxy that cannot be reached: any attempt to use
// the network would fail.
TEST_F(MirrorTest, ADirectoryIsReadWithoutAnyNetwork) {
  env_.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
  publishInto(mirrorDirectory(), readFile(VANTREL_TEST_STANDIN_NOISY));
  const bool curlWasLoaded = curlLibraryLoaded();
  const Outcome outcome = downloadWith(withMirror(mirrorDirectory() + "/"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.err, testing::kProgressLine);
  EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN_NOISY));
  // Run alone, as CTest runs it, the test proves that libcurl was never even loaded.
  if (!curlWasLoaded) {
    EXPECT_FALSE(curlLibraryLoaded());
  }
  expectHostUntouched();
  // The directory is only read.
  auto names = platformReadDirNames(mirrorDirectory());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"checksums.txt", kAsset}));
}

// "link/.." is the parent of the link's target, as the kernel resolves it;
// cleaned as text it would be the link's own parent, which holds no release.
TEST_F(MirrorTest, ADotDotAfterASymbolicLinkIsResolvedByTheKernel) {
  ASSERT_TRUE(platformMkdirAll(dir_.at("deep/inner"), 0755).has_value());
  ASSERT_EQ(::symlink(dir_.at("deep/inner").c_str(), dir_.at("link").c_str()), 0);
  publishInto(dir_.at("deep/air"), readFile(VANTREL_TEST_STANDIN));
  const Outcome outcome = downloadWith(withMirror(dir_.at("link") + "/../air"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN));
  expectHostUntouched();
}

struct DirectoryCase {
  const char* name;
  std::function<void(MirrorTest&, const std::string& directory)> arrange;
  std::function<std::string(const std::string& directory)> error;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class MirrorDirectoryTest : public MirrorTest, public ::testing::WithParamInterface<DirectoryCase> {};

// The same limits and checks as a download, and no retry: what cannot be
// read now will not be read a moment later.
TEST_P(MirrorDirectoryTest, FailsOnceWithTheMessageOfADownload) {
  const DirectoryCase& c = GetParam();
  const std::string directory = mirrorDirectory();
  c.arrange(*this, directory);
  const Outcome outcome = downloadWith(withMirror(directory));
  EXPECT_EQ(outcome.error, c.error(directory));
  EXPECT_EQ(outcome.err, testing::kProgressLine);
  EXPECT_FALSE(pathExists(dirName(dest_)));
  expectHostUntouched();
}

std::string archiveIn(const std::string& directory) { return directory + "/" + kAsset; }
std::string manifestIn(const std::string& directory) { return directory + "/checksums.txt"; }
const std::string kWrongDigest(64, '0');

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorDirectoryTest,
    ::testing::Values(
        DirectoryCase{"NoSuchDirectory", [](MirrorTest&, const std::string&) {},
                      [](const std::string& d) {
                        return "download failed: open " + archiveIn(d) + ": No such file or directory";
                      }},
        DirectoryCase{"NoArchive",
                      [](MirrorTest& fixture, const std::string& d) {
                        fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
                        ::unlink(archiveIn(d).c_str());
                      },
                      [](const std::string& d) {
                        return "download failed: open " + archiveIn(d) + ": No such file or directory";
                      }},
        DirectoryCase{"NoManifest",
                      [](MirrorTest& fixture, const std::string& d) {
                        fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
                        ::unlink(manifestIn(d).c_str());
                      },
                      [](const std::string& d) {
                        return "checksum manifest unavailable: open " + manifestIn(d) + ": No such file or directory";
                      }},
        DirectoryCase{"ArchiveOverTheLimit",
                      [](MirrorTest& fixture, const std::string& d) {
                        fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
                        // Sparse: its size is all that is looked at.
                        ASSERT_EQ(::truncate(archiveIn(d).c_str(), maxReleaseArchiveSize + 1), 0);
                      },
                      [](const std::string&) {
                        return std::string(
                            "download failed: release archive exceeds the 268435456-byte compressed safety limit");
                      }},
        DirectoryCase{
            "ManifestOverTheLimit",
            [](MirrorTest& fixture, const std::string& d) {
              fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
              const std::string entry = testing::sha256Hex(readFile(archiveIn(d))) + "  " + kAsset + "\n";
              testing::writeFile(manifestIn(d), entry + std::string(maxChecksumManifestSize + 1 - entry.size(), '\n'));
            },
            [](const std::string&) {
              return std::string("checksum manifest unavailable: checksums.txt exceeds the 1 MiB safety limit");
            }},
        DirectoryCase{
            "ArchiveIsAFIFO",
            [](MirrorTest& fixture, const std::string& d) {
              fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
              ::unlink(archiveIn(d).c_str());
              ASSERT_EQ(::mkfifo(archiveIn(d).c_str(), 0644), 0);
            },
            [](const std::string& d) { return "download failed: " + archiveIn(d) + " is not a regular file"; }},
        DirectoryCase{"ManifestIsADirectory",
                      [](MirrorTest& fixture, const std::string& d) {
                        fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
                        ::unlink(manifestIn(d).c_str());
                        ASSERT_EQ(::mkdir(manifestIn(d).c_str(), 0755), 0);
                      },
                      [](const std::string& d) {
                        return "checksum manifest unavailable: " + manifestIn(d) + " is not a regular file";
                      }},
        DirectoryCase{"ManifestWithoutTheEntry",
                      [](MirrorTest& fixture, const std::string& d) {
                        fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
                        testing::writeFile(manifestIn(d), kWrongDigest + "  vantrel-other.tar.gz\n");
                      },
                      [](const std::string&) { return "checksum manifest has no entry for " + kAsset; }},
        DirectoryCase{"DigestMismatch",
                      [](MirrorTest& fixture, const std::string& d) {
                        fixture.publishInto(d, readFile(VANTREL_TEST_STANDIN));
                        testing::writeFile(manifestIn(d), kWrongDigest + "  " + kAsset + "\n");
                      },
                      [](const std::string& d) {
                        return "checksum mismatch: expected " + kWrongDigest + ", got " +
                               testing::sha256Hex(readFile(archiveIn(d)));
                      }}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) { return std::string(param.param.name); });

// A build that pins the archive's digest: a mirror may serve the pinned
// archive, and nothing else, however well its manifest matches.
TEST_F(MirrorTest, ThePinnedDigestHoldsForEitherKindOfMirror) {
  const std::string pin = archiveDigest();
  const std::string mismatch = "checksum manifest entry for " + kAsset + " does not match the pinned digest";
  struct Case {
    const char* name;
    std::string location;   // the value of the variable
    std::string directory;  // where its two files are
  };
  const Case cases[] = {{"https", mirrorURL(), mirrorRoot_}, {"directory", mirrorDirectory(), mirrorDirectory()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platformRemoveAll(dirName(dest_));
    // Another archive with a manifest to match.
    publishInto(c.directory, readFile(VANTREL_TEST_STANDIN_NOISY));
    Outcome outcome = downloadWith(withMirror(c.location, pin));
    EXPECT_EQ(outcome.error, mismatch);
    EXPECT_FALSE(pathExists(dirName(dest_)));
    // The pinned archive itself.
    testing::writeFile(archiveIn(c.directory), genuineArchive());
    testing::writeFile(manifestIn(c.directory), pin + "  " + kAsset + "\n");
    outcome = downloadWith(withMirror(c.location, pin));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(readFile(dest_), readFile(VANTREL_TEST_STANDIN));
  }
  expectHostUntouched();
}

}  // namespace
}  // namespace vantrel
