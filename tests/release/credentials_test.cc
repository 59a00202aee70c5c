// Credentials for an https mirror from the netrc file: a local mirror that
// demands them, the netrc files a user may have, redirects that must not take
// them along, and the built-in host that never gets any.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/trace.h"
#include "pipeline_fixture.h"
#include "release/identity.h"
#include "release/retry.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/scoped_hook.h"

namespace vantrel {
namespace {

using testing::kAsset;
using testing::kReleasePath;

using testing::readFile;
using testing::ReleaseHost;
using testing::ResponseRule;

// base64 of "anna:s3cret", as every client sends it.
const std::string kAnnasAuthorization = "Basic YW4yNHmsD9WzTKV=";

// Gives one string per request, in the order the host lists them: the value of its Authorization
// header, or "-" if it had none. The 15 is the length of "Authorization: ". The match is
// case-sensitive, so a header name in lower case would be reported as "-".
std::vector<std::string> authorizationsSeen(const ReleaseHost& host) {
  std::vector<std::string> seen;
  for (const auto& request : host.requests()) {
    std::string value = "-";
    for (const std::string& header : request.headers) {
      if (header.starts_with("Authorization: ")) value = header.substr(15);
    }
    seen.push_back(value);
  }
  return seen;
}

class MirrorCredentialsTest : public testing::PipelineTest {
 public:
  MirrorCredentialsTest()
      : sleep_(releaseRetrySleep, std::function<void(int64_t)>([this](int64_t ms) { waits_.push_back(ms); })) {
    publish(readFile(VANTREL_TEST_STANDIN));
    env_.set("NETRC", netrc());
  }

  std::string netrc() const { return dir_.at("netrc"); }
  void useNetrc(const std::string& path) { env_.set("NETRC", path); }
  // The default 0600 keeps group and others out. A wider mode is what the cases for unsafe files
  // pass.
  void writeNetrc(const std::string& text, mode_t mode = 0600) { testing::writeFile(netrc(), text, mode); }
  ReleaseHost& host() { return *host_; }
  /// The local host as an https mirror: the release's directory on it. The
  /// built-in host is another one, never contacted.
  ReleaseSource mirrorSource() const {
    ReleaseSource source = localSource();
    // The built-in host gets no credentials even when it is named as the mirror, so the two names
    // have to differ here. Names under .invalid are reserved and never resolve, so a request that
    // went there by mistake would fail.
    source.host = "release.invalid";
    std::string base = url(kReleasePath);
    base.pop_back();
    source.mirror = {ReleaseMirror::Kind::https, base};
    return source;
  }
  using PipelineTest::assetPath;
  std::string assetURL() const { return url(assetPath()); }
  // The existence check comes first, so a file that is not there is never read.
  bool published() const { return testing::pathExists(dest_) && readFile(dest_) == readFile(VANTREL_TEST_STANDIN); }

  // Declared before sleep_, so it is built earlier and destroyed later than the hook that appends
  // to it.
  std::vector<int64_t> waits_;
  testing::ScopedHook<std::function<void(int64_t)>> sleep_;
};

// One netrc situation and what must come of it. The error is a function because its text contains
// the path of the file and the URL of the asset, which are known only once the fixture exists. The
// archive is requested before the manifest, so a success lists two authorizations, a refusal by
// the mirror lists one, and a netrc file rejected beforehand lists none.
struct NetrcCase {
  const char* name;
  std::function<void(MirrorCredentialsTest&)> arrange;
  std::function<std::string(MirrorCredentialsTest&)> error;  // "" on success
  std::vector<std::string> authorizations;                   // per request the mirror saw, "-" for none
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const NetrcCase& c, std::ostream* os) { *os << c.name; }

// Builds an arrange step that writes the given text. It captures by copy, because the arguments
// are gone by the time the test runs the step.
std::function<void(MirrorCredentialsTest&)> netrcFile(const std::string& text, mode_t mode = 0600) {
  return [=](MirrorCredentialsTest& fixture) { fixture.writeNetrc(text, mode); };
}

// Builds the expected message of a refused archive request, with each FILE in the note replaced by
// the netrc path of the running fixture. A note "there is no netrc file FILE" with the default
// status becomes "download failed: HTTP 401 for", the asset's URL and, in parentheses, "there is
// no netrc file" with the real path. The loop searches again from the start after each
// replacement, so it ends only if that path does not itself contain FILE.
std::function<std::string(MirrorCredentialsTest&)> refusedWith(const std::string& note, int status = 401) {
  return [=](MirrorCredentialsTest& fixture) {
    std::string text = note;
    for (size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, fixture.netrc());
    return "download failed: HTTP " + std::to_string(status) + " for " + fixture.assetURL() + " (" + text + ")";
  };
}

class NetrcFilesTest : public MirrorCredentialsTest, public ::testing::WithParamInterface<NetrcCase> {};

TEST_P(NetrcFilesTest, TheMirrorGetsWhatTheFileHoldsForItsHost) {
  const NetrcCase& c = GetParam();
  // Set before arrange, so that a case can still put its own rule on the asset, as the one with
  // status 403 does.
  host().requireBasicCredentials("anna", "s3cret");
  c.arrange(*this);
  const Outcome outcome = downloadWith(mirrorSource());
  const std::string error = c.error(*this);
  EXPECT_EQ(outcome.error, error);
  // The progress line is all that goes to err in every case, even when the netrc file is rejected
  // before any request.
  EXPECT_EQ(outcome.err, testing::kProgressLine);
  EXPECT_EQ(authorizationsSeen(host()), c.authorizations);
  // The binary must be in place exactly when no error is expected, so a failed download may not
  // leave one behind either.
  EXPECT_EQ(published(), error.empty());
  // A refusal is never worth another attempt.
  EXPECT_EQ(waits_, std::vector<int64_t>{});
  EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos);
}

// Ends in a newline so that other entries can be joined before or after it.
const std::string kOwnEntry = "machine 127.0.0.1 login anna password s3cret\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, NetrcFilesTest,
    ::testing::Values(NetrcCase{"TheMirrorsMachine",
                                netrcFile("machine other.example login x password y\n" + kOwnEntry),
                                [](MirrorCredentialsTest&) { return std::string(); },
                                {kAnnasAuthorization, kAnnasAuthorization}},
                      NetrcCase{
                          "TheDefaultEntry",
                          netrcFile("machine other.example login x password y\ndefault login anna password s3cret\n"),
                          [](MirrorCredentialsTest&) { return std::string(); },
                          {kAnnasAuthorization, kAnnasAuthorization}},
                      NetrcCase{"AnotherMachineOnly",
                                netrcFile("machine other.example login anna password s3cret\n"),
                                refusedWith("no credentials were sent: FILE has no entry for 127.0.0.1"),
                                {"-"}},
                      NetrcCase{"NoFile",
                                [](MirrorCredentialsTest&) {},
                                refusedWith("no credentials were sent: there is no netrc file FILE"),
                                {"-"}},
                      NetrcCase{"AWrongPassword",
                                netrcFile("machine 127.0.0.1 login anna password guess\n"),
                                refusedWith("the credentials for 127.0.0.1 from FILE were sent"),
                                {"Basic YW5uYTpndWVzcw=="}},
                      NetrcCase{"AMirrorThatForbidsThem",
                                [](MirrorCredentialsTest& fixture) {
                                  // The entry is right and is sent, but the rule answers 403
                                  // regardless. The message must then say that credentials were
                                  // sent, not that they were lacking.
                                  fixture.writeNetrc(kOwnEntry);
                                  ResponseRule forbidden;
                                  forbidden.status = 403;
                                  fixture.host().setRule(fixture.assetPath(), forbidden);
                                },
                                refusedWith("the credentials for 127.0.0.1 from FILE were sent", 403),
                                {kAnnasAuthorization}},
                      NetrcCase{"APasswordAlone",
                                netrcFile("machine 127.0.0.1 password TOKEN\n"),
                                refusedWith("the credentials for 127.0.0.1 from FILE were sent"),
                                {"Basic OlRPS0VO"}},
                      NetrcCase{"TheNullDevice",
                                [](MirrorCredentialsTest& fixture) { fixture.useNetrc("/dev/null"); },
                                [](MirrorCredentialsTest& fixture) {
                                  // Spelled out instead of using refusedWith, which would put the
                                  // fixture's own netrc path in place of FILE rather than
                                  // /dev/null.
                                  return "download failed: HTTP 401 for " + fixture.assetURL() +
                                         " (no credentials were sent: /dev/null has no entry for 127.0.0.1)";
                                },
                                {"-"}},
                      NetrcCase{"AnInvalidFile",
                                netrcFile("machine 127.0.0.1 login anna password \"s3cret\n" + kOwnEntry),
                                [](MirrorCredentialsTest& fixture) {
                                  return "invalid netrc file " + fixture.netrc() +
                                         ": line 1: a quoted token is not closed";
                                },
                                {}},
                      NetrcCase{"AFileEveryoneMayReadWithoutTheMirrorsEntry",
                                netrcFile("machine other.example login anna password s3cret\n", 0644),
                                refusedWith("no credentials were sent: FILE has no entry for 127.0.0.1"),
                                {"-"}},
                      NetrcCase{"AFileEveryoneMayRead",
                                netrcFile(kOwnEntry, 0644),
                                [](MirrorCredentialsTest& fixture) {
                                  // Mode 0644 leads to a refusal only because this file holds the
                                  // mirror's entry. The case before it has the same mode but no
                                  // such entry, and there the request goes out without
                                  // credentials.
                                  return "refusing unsafe netrc file " + fixture.netrc() +
                                         ": group or others may read or write it (chmod 600 it)";
                                },
                                {}}),
    [](const ::testing::TestParamInfo<NetrcCase>& param) { return std::string(param.param.name); });

TEST_F(MirrorCredentialsTest, AFileOfAnotherUserIsRefusedBeforeAnyRequest) {
  // Only root can switch to another user to create the file, so the test is skipped for everyone
  // else.
  if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user can be made only as root";
  const std::string shared = dir_.at("shared");
  // The umask may take bits away from the mode given to mkdir, so the chmod after it sets 0777
  // again. Without write access for others, the unprivileged user could not create the file here.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ::chmod(shared.c_str(), 0777);
  const std::string theirs = shared + "/netrc";
  // The file is written under the other user's identity and so belongs to uid 65534. Its mode of
  // 0600 is fine, which leaves ownership as the only ground for refusal.
  const auto wrote = testing::runAsNobody([&] {
    testing::writeFile(theirs, kOwnEntry, 0600);
    return std::string("written");
  });
  ASSERT_TRUE(wrote.ran) << wrote.reason;
  env_.set("NETRC", theirs);
  const Outcome outcome = downloadWith(mirrorSource());
  EXPECT_EQ(outcome.error,
            "refusing unsafe netrc file " + theirs + ": owned by uid 65534, not by uid 0 that runs vantrel");
  // Not even a connection is opened, so the check of the file comes before any contact with the
  // mirror.
  EXPECT_EQ(host().connectionCount(), 0);
}

// The mirror sends the archive on to a second host that records every
// header it gets; the manifest comes from the mirror itself.
struct RedirectCase {
  const char* name;
  const char* targetHost;  // the second host's name, on a port of its own
  // If true, the second host answers 401 to a request without credentials, and the download must
  // fail rather than try the file's entry for that host.
  bool secondDemandsCredentials;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class CredentialRedirectTest : public MirrorCredentialsTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(CredentialRedirectTest, CredentialsStayWithTheMirrorsHostAndPort) {
  const RedirectCase& c = GetParam();
  // Whatever the file holds for the second host, it gets nothing.
  writeNetrc(kOwnEntry + "machine localhost login lou password other\ndefault login dee password any\n");
  // Serves the same root_ as the mirror, so the redirect leads to the real archive and the
  // download can succeed there.
  ReleaseHost second(ReleaseHost::Options{root_, dir_.at("certs"), 0, ""});
  if (c.secondDemandsCredentials) second.requireBasicCredentials("anna", "s3cret");
  host().requireBasicCredentials("anna", "s3cret");
  const std::string target = "https://" + std::string(c.targetHost) + ":" + std::to_string(second.port()) + assetPath();
  ResponseRule redirect;
  redirect.status = 302;
  redirect.location = target;
  host().setRule(assetPath(), redirect);

  const Outcome outcome = downloadWith(mirrorSource());
  // Exactly one request, and without credentials: a 401 from the second host must not bring about
  // another one that carries them.
  EXPECT_EQ(authorizationsSeen(second), std::vector<std::string>{"-"});
  for (const auto& request : second.requests()) {
    // A list of permitted names rather than a search for Authorization, so any additional header
    // sent to the second host fails the test, whatever it is called.
    for (const std::string& header : request.headers) {
      const std::string name = header.substr(0, header.find(':'));
      EXPECT_TRUE(name == "Host" || name == "Accept") << header;
    }
  }
  if (c.secondDemandsCredentials) {
    EXPECT_EQ(outcome.error, "download failed: HTTP 401 for " + assetURL() +
                                 " (no credentials were sent: a redirect led away from 127.0.0.1, whose "
                                 "credentials stay there)");
    // The archive failed at the second host, so the manifest was never requested and the mirror
    // saw a single request.
    EXPECT_EQ(authorizationsSeen(host()), std::vector<std::string>{kAnnasAuthorization});
  } else {
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(published());
    // The second entry is the manifest's request: a redirect that led away does not stop
    // credentials from going to the mirror itself afterwards.
    EXPECT_EQ(authorizationsSeen(host()), (std::vector<std::string>{kAnnasAuthorization, kAnnasAuthorization}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CredentialRedirectTest,
                         ::testing::Values(RedirectCase{"AnotherPortOfTheSameHost", "127.0.0.1", false},
                                           RedirectCase{"AnotherHost", "localhost", false},
                                           RedirectCase{"AnotherHostThatDemandsCredentials", "localhost", true}),
                         [](const ::testing::TestParamInfo<RedirectCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(MirrorCredentialsTest, ARedirectWithinTheMirrorKeepsThem) {
  writeNetrc(kOwnEntry);
  host().requireBasicCredentials("anna", "s3cret");
  ResponseRule redirect;
  redirect.status = 307;
  // A location without a host stays on the mirror's own host and port, which is what allows the
  // credentials to go along.
  redirect.location = "/moved/" + kAsset;
  host().setRule(assetPath(), redirect);
  ASSERT_TRUE(platformMkdirAll(root_ + "/moved", 0755).has_value());
  testing::writeFile(root_ + "/moved/" + kAsset, readFile(archivePath_));
  EXPECT_EQ(downloadWith(mirrorSource()).error, "");
  // Three requests carry them: the archive at its first path, the archive under /moved, and the
  // manifest.
  EXPECT_EQ(authorizationsSeen(host()),
            (std::vector<std::string>{kAnnasAuthorization, kAnnasAuthorization, kAnnasAuthorization}));
}

TEST_F(MirrorCredentialsTest, TheTraceTellsWhereTheyGoAndNeverWhatTheyAre) {
  writeNetrc(kOwnEntry);
  host().requireBasicCredentials("anna", "s3cret");
  // Tracing is switched on for this test's scope only. The debug lines arrive in outcome.err, the
  // same text that is searched for secrets below.
  const testing::ScopedHook trace(detail::traceSetting, 1);
  const Outcome outcome = downloadWith(mirrorSource());
  ASSERT_EQ(outcome.error, "");
  EXPECT_NE(outcome.err.find("vantrel: debug: netrc " + netrc() +
                             " has credentials for 127.0.0.1, sent to the mirror's host and port only\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("vantrel: debug: credentials go with GET " + assetURL() + "\n"), std::string::npos);
  // The encoded pair is searched for along with the login and the password, since base64 can be
  // turned back into both.
  for (const char* secret : {"s3cret", "anna", "YW4yNHmsD9WzTKV="}) {
    EXPECT_EQ(outcome.err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(MirrorCredentialsTest, TheTraceSaysWhyAnUnsafeFileWithoutTheEntryIsNotRefused) {
  // This mirror demands no credentials, so the download succeeds without them. The trace is then
  // the only sign that the file's mode was noticed.
  writeNetrc("machine other.example login anna password s3cret\n", 0644);
  const testing::ScopedHook trace(detail::traceSetting, 1);
  const Outcome outcome = downloadWith(mirrorSource());
  EXPECT_EQ(outcome.error, "");
  EXPECT_NE(outcome.err.find("vantrel: debug: netrc " + netrc() +
                             " has no entry for 127.0.0.1, so it is not refused although it is unsafe (group or "
                             "others may read or write it (chmod 600 it))\n"),
            std::string::npos)
      << outcome.err;
}

TEST_F(MirrorCredentialsTest, TheBuiltInHostNamedAsTheMirrorGetsNone) {
  writeNetrc(kOwnEntry);
  host().requireBasicCredentials("anna", "s3cret");
  ReleaseSource source = mirrorSource();
  // Undoes the separate host name set by mirrorSource, so the mirror and the built-in host are now
  // the same. The rule for the built-in host wins, although the netrc file has a matching entry.
  source.host = localSource().host;
  const Outcome outcome = downloadWith(source);
  EXPECT_EQ(outcome.error, "download failed: HTTP 401 for " + assetURL() +
                               " (no credentials were sent: 127.0.0.1 is the built-in release host, which never "
                               "gets any)");
  EXPECT_EQ(authorizationsSeen(host()), std::vector<std::string>{"-"});
}

TEST_F(MirrorCredentialsTest, TheBuiltInHostGetsNone) {
  // Both the host's own entry and the default entry would match, so the two bare requests below
  // cannot be explained by a file that lacks credentials.
  writeNetrc(kOwnEntry + "default login anna password s3cret\n");
  EXPECT_EQ(downloadWith(localSource()).error, "");
  EXPECT_EQ(authorizationsSeen(host()), (std::vector<std::string>{"-", "-"}));
}

}  // namespace
}  // namespace vantrel
