// The netrc file: what its text gives for a host, and which files are
// refused before anything is read from them.
#include "release/netrc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "https_fixture.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

// What a netrc text gives for "mirror.example": "login:password", "-" for
// nothing, or "error: ..." for a file refused as invalid. Every case but
// those marked otherwise is what curl 7.88 sends with the same file (the
// next test asks curl itself).
struct NetrcTextCase {
  const char* name;
  // A std::string rather than a C string, because some cases hold a NUL byte, at which a C string
  // would end.
  std::string text;
  // "-" and ":" are different answers: "-" is no entry at all, ":" an entry whose login and
  // password are both empty. An expected error is the whole message, line number included.
  std::string reading;
  /// What curl sends where it differs: it silently drops a line that holds
  /// a NUL byte or is too long for its buffer, which is refused here.
  std::optional<std::string> curlSends = std::nullopt;
};

// Two tests walk this table, one through netrcEntryFor() and one through curl, so a new row must
// hold for both or say in curlSends where curl differs.
std::vector<NetrcTextCase> netrcTextCases() {
  // The blank at the end lets a keyword follow directly, and makes m + "\n" an entry that names
  // the host and nothing else.
  const std::string m = "machine mirror.example ";
  // Fills the line to exactly the limit, its newline not counted: m is 23 bytes and "login a
  // password " 17, which leaves maxNetrcLineLength - 40 for the password. The row that adds a "z"
  // is therefore one byte over.
  const std::string filler(maxNetrcLineLength - (m + "login a password ").size(), 'y');
  // Many rows turn on where a token ends. In "login\r\nanna\r\n" the CR ends the keyword and the
  // LF then ends an empty token, which becomes the login, so that anna is passed over. The
  // password goes the same way, which gives ":". In "login anna password s3cret\r\n" the
  // credentials are complete at the CR, and the LF after it no longer matters.
  return {
      {"one line", m + "login anna password s3cret\n", "anna:s3cret"},
      {"no newline at the end", m + "login anna password s3cret", "anna:s3cret"},
      {"one token a line", "machine\nmirror.example\nlogin\nanna\npassword\ns3cret\n", "anna:s3cret"},
      {"one token a CR LF line: each CR LF is an empty token too",
       "machine mirror.example\r\nlogin\r\nanna\r\npassword\r\ns3cret\r\n", ":"},
      {"a blank before the end of the line is an empty token", m + "login anna password \ns3cret\n", "anna:"},
      {"entries on CR LF lines", m + "login anna password s3cret\r\n", "anna:s3cret"},
      {"keywords and host in any letter case", "MACHINE Mirror.EXAMPLE Login anna PassWord p\n", "anna:p"},
      {"quoted keywords are keywords", "machine \"mirror.example\" \"login\" a \"PASSWORD\" p\n", "a:p"},
      {"blanks before the first token", "  \t machine mirror.example login a password p\n", "a:p"},
      {"form feed and vertical tab end tokens", "machine mirror.example\flogin a password p\vq\n", "a:p"},
      {"two of them make an empty token", m + "login\v\va password p\n", ":p"},
      {"another machine only", "machine other.example login o password 1\n", "-"},
      {"a port is not part of the machine", "machine mirror.example:8443 login a password p\n", "-"},
      {"the default for any other host", "machine other.example login o password 1\ndefault login d password 3\n",
       "d:3"},
      {"a default before the machine wins", "default login d password 3\n" + m + "login m password 2\n", "d:3"},
      {"a default after a machine without a password", m + "login m\ndefault login d password 3\n", "d:3"},
      {"a password without a login: an empty login", m + "password TOKEN\n", ":TOKEN"},
      {"a login without a password: an empty password", m + "login anna\n", "anna:"},
      {"an entry of the host with neither", m + "\n", "-"},
      {"a default with neither", "default\n", "-"},
      {"a comment line", "# " + m + "login wrong password wrong\n" + m + "login anna password p\n", "anna:p"},
      {"a comment after a token, the value on the next line", m + "login anna #note\npassword p\n", "anna:p"},
      {"a hash-led value is a comment, the next token the value", m + "login anna password #s3cret\nfoo\n", "anna:foo"},
      {"a hash-led value at the end leaves the password unset", m + "login anna password #s3cret\n", "anna:"},
      {"a hash inside a token is no comment", m + "login anna password pa#ss\n", "anna:pa#ss"},
      {"a quoted hash is no comment", m + "login a password \"#s3cret\"\n", "a:#s3cret"},
      {"quoted tokens with escapes", m + "login \"anna b\" password \"p\\tq\\nr\\\"s\\\\t\\qz\"\n",
       "anna b:p\tq\nr\"s\\tqz"},
      {"the byte after a closing quote is passed over", m + "login \"anna\"x password \"ab\"cd\n", "anna:ab"},
      {"an unterminated quote swallows nothing",
       m + "login anna password \"Pw:7x@q-fleet\nmachine github.com login g password ghp_x\n",
       "error: line 1: a quoted token is not closed"},
      {"a quote ending in a backslash", m + "login anna\npassword \"p\\\"\n",
       "error: line 2: a quoted token is not closed"},
      {"what follows complete credentials is not read", m + "login anna password p\nmachine x password \"open\n",
       "anna:p"},
      {"an incomplete entry reads on", m + "login anna\nmachine x password \"open\n",
       "error: line 2: a quoted token is not closed"},
      {"a NUL byte", m + "login a password ab" + std::string(1, '\0') + "cd\n", "error: line 1: a NUL byte", "-"},
      {"a NUL byte on a line that curl drops", m + "login a\n" + std::string(1, '\0') + "\npassword p\n",
       "error: line 2: a NUL byte", "a:"},
      {"a NUL byte after complete credentials", m + "login a password p\nfoo" + std::string(1, '\0') + "\n", "a:p"},
      {"the longest line", m + "login a password " + filler + "\n" + m + "login b password c\n", "a:" + filler},
      {"a line longer than that", m + "login a password " + filler + "z\n" + m + "login b password c\n",
       "error: line 1: longer than " + std::to_string(maxNetrcLineLength) + " bytes", "b:c"},
      {"an account is passed over", m + "account x login a password p\n", "a:p"},
      {"a macro body is not read", "macdef init\n" + m + "login macro password m\n\n" + m + "login anna password p\n",
       "anna:p"},
      {"a macro ends at a CR LF line", "macdef x\nfoo\n\r\n" + m + "login anna password p\n", "anna:p"},
      {"a macro does not end at a line of blanks", "macdef x\nfoo\n  \n" + m + "login anna password p\n", "-"},
      {"a blank after the macro's name ends it at once",
       "macdef x \n" + m + "login m password m\n\n" + m + "login anna password p\n", "m:m"},
      {"macdef in an entry is passed over", m + "login a macdef password p\n", "a:p"},
      {"another machine forgets the password and empties the login",
       m + "login a\nmachine other.example login b password c\n", ":"},
      {"and a password alone is forgotten", m + "password p\nmachine other.example\n", "-"},
      {"the host's second entry completes the first", m + "login a\n" + m + "password q\n", ":q"},
      {"the host's second entry replaces the first", m + "login a\n" + m + "login b password c\n", "b:c"},
      {"a default after an incomplete entry", m + "password p\ndefault login x\n", "x:"},
      {"an empty password is complete", m + "login a password \"\" " + m + "password q\n", "a:"},
      {"a pending keyword takes a keyword as its value", "default login d password\n" + m + "login x password y\n",
       "d:machine"},
      {"keywords in another host's entry are read as keywords",
       "machine other.example password default login evil password pw\n", "evil:pw"},
      {"empty text", "", "-"},
      {"a machine without its name at the end", "machine", "-"},
  };
}

// Flattens the nested result into the notation of the table, so that one string comparison covers
// refusal, absence and credentials.
std::string readingOf(const std::string& text) {
  auto entry = netrcEntryFor(text, "mirror.example");
  if (!entry) return "error: " + entry.error().message();
  // The outer result says whether the text was valid, the inner optional whether it gave anything
  // for the host; hence the two dereferences.
  return *entry ? (*entry)->login + ":" + (*entry)->password : "-";
}

// EXPECT rather than ASSERT lets the remaining rows run after one fails, and the name tells which
// row it was.
TEST(NetrcTextTest, ReadsEveryFormAsCurlDoes) {
  for (const NetrcTextCase& c : netrcTextCases()) EXPECT_EQ(readingOf(c.text), c.reading) << c.name;
}

// Host names must match as a whole. One name here is a prefix of the other, tried both ways round:
// first the file has the longer name, then the caller asks for it.
TEST(NetrcTextTest, AHostThatIsNotTheOneAskedForGetsNothingOfIt) {
  EXPECT_EQ(readingOf("machine mirror.example.evil login a password p\n"), "-");
  auto entry = netrcEntryFor("machine mirror.example login a password p\n", "mirror.example.evil");
  // Checks the outer result: the text is valid. The next line looks through it at the inner
  // optional, which must be empty.
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->has_value());
}

// curl itself, asked what it sends with each text: a GET through the local
// host, which records the Authorization header.
class NetrcAsCurlReadsItTest : public testing::HttpsTest {
 protected:
  static constexpr char kCurl[] = "/usr/bin/curl";
  // Returns "login:password" as curl sent it, "-" for a request without credentials, or "- (curl
  // exit N)" when no request arrived. The host must already serve "/file", which the test sees to
  // before its loop.
  std::string curlSends(const std::string& text) {
    const std::string netrc = dir_.at("curl-netrc");
    testing::writeFile(netrc, text, 0600);
    // The host keeps the requests of earlier cases, so only a count that has grown shows that this
    // run of curl reached it.
    const size_t before = host_->requests().size();
    const std::string port = std::to_string(host_->port());
    // The URL has to carry the name mirror.example, since curl looks that name up in the netrc
    // file; --resolve leads it to the local host without DNS. -q keeps the user's own curl
    // configuration out and has to be the first argument. -k accepts the certificate of the test
    // host.
    const auto run =
        testing::runProgram({kCurl, "-q", "-s", "-k", "-o", "/dev/null", "--netrc-file", netrc, "--resolve",
                             "mirror.example:" + port + ":127.0.0.1", "https://mirror.example:" + port + "/file"},
                            options());
    const auto requests = host_->requests();
    // Without this return, back() below would give the header of an earlier case, or be called on
    // an empty list in the first one.
    if (requests.size() == before) return "- (curl exit " + std::to_string(run.exitStatus) + ")";
    for (const std::string& header : requests.back().headers) {
      // 21 is the length of "Authorization: Basic ", so what remains is the base64 text alone.
      if (header.starts_with("Authorization: Basic ")) return decodeBase64(header.substr(21));
    }
    return "-";
  }
  // HOME is the test's directory, so that curl finds no personal files there, and the C locale
  // keeps its behaviour the same on every machine.
  testing::RunOptions options() const {
    testing::RunOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "LC_ALL=C"};
    return options;
  }
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so the length has to be corrected afterwards. The buffer, as long as the encoded text, is
  // always large enough.
  static std::string decodeBase64(const std::string& text) {
    std::string decoded(text.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative length means the text is not base64. The answer then matches no row, so the case
    // fails and shows the header's value.
    if (length < 0) return "undecodable " + text;
    // Each "=" stands for one byte that is not data. "a:" is sent as four characters with one "=":
    // three bytes decoded, less one, leaves two.
    decoded.resize(static_cast<size_t>(length) - std::count(text.begin(), text.end(), '='));
    return decoded;
  }
};

TEST_F(NetrcAsCurlReadsItTest, CurlSendsWhatTheTableSays) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl at " << kCurl << " to compare with";
  // The name must agree with the "/file" that curlSends() asks for.
  serve("file", "x");
  for (const NetrcTextCase& c : netrcTextCases()) {
    // A file refused here is one curl sends nothing with, or else a case
    // that says what curl makes of it.
    std::string expected = c.curlSends.value_or(c.reading.starts_with("error: ") ? "-" : c.reading);
    std::string sent = curlSends(c.text);
    // The table does not distinguish a curl that gave up on the file from one that sent a request
    // without credentials; both count as nothing sent.
    if (sent.starts_with("- (curl exit")) sent = "-";
    EXPECT_EQ(sent, expected) << c.name;
  }
}

// The steps build on each other: HOME stays set while NETRC goes from a path to empty to unset,
// and is emptied last.
TEST(NetrcPathTest, NetrcNamesTheFileElseTheHomeDirectoryHoldsIt) {
  testing::ScopedEnvironment env;
  env.set("NETRC", "/etc/fleet/netrc");
  env.set("HOME", "/home/anna");
  EXPECT_EQ(netrcPath(), "/etc/fleet/netrc");
  // An empty NETRC counts as unset; it does not name a file with an empty path.
  env.set("NETRC", "");
  EXPECT_EQ(netrcPath(), "/home/anna/.netrc");
  env.unset("NETRC");
  EXPECT_EQ(netrcPath(), "/home/anna/.netrc");
  // With neither variable of use the path is empty, rather than "/.netrc" at the root of the file
  // system.
  env.set("HOME", "");
  EXPECT_EQ(netrcPath(), "");
}

class NetrcFileTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.at("netrc"); }
  // Puts all parts of a lookup into one string. The unsafe note is added after credentials as well
  // as after "no entry", so a lookup that handed out an entry from an unsafe file would not pass
  // for a plain success.
  std::string lookUp(const std::string& path) {
    auto lookup = lookUpNetrc(path, "mirror.example");
    if (!lookup) return "error: " + lookup.error().message();
    if (!lookup->found) return "no file";
    return (lookup->entry ? lookup->entry->login + ":" + lookup->entry->password : "no entry") +
           (lookup->unsafe.empty() ? "" : " (unsafe: " + lookup->unsafe + ")");
  }
  std::string lookUp() { return lookUp(file()); }
  static constexpr char kEntry[] = "machine mirror.example login anna password s3cret\n";
  testing::ScopedTempDir dir_;
};

// The permissions count only once the text has been read: an unsafe file without a usable entry
// gives "no entry" and a note, one with such an entry gives an error.
TEST_F(NetrcFileTest, AFileOthersMayReadIsRefusedOnlyWhenItHoldsTheEntryThatWouldBeUsed) {
  const std::string refused = "error: refusing unsafe netrc file " + file() + ": ";
  const std::string unsafe = "group or others may read or write it (chmod 600 it)";
  const std::string other = "machine other.example login o password 1\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;  // 0: no file at all
    std::string result;
  };
  // The last row is both invalid and readable by everyone; the complaint about the text comes
  // first. In the 0701 row others have only the execute bit, which lets them neither read nor
  // write.
  const Case cases[] = {
      {"owner only", kEntry, 0600, "anna:s3cret"},
      {"owner read only", kEntry, 0400, "anna:s3cret"},
      {"missing", kEntry, 0, "no file"},
      {"readable by everyone", kEntry, 0644, refused + unsafe},
      {"readable by the group", kEntry, 0640, refused + unsafe},
      {"writable by others", kEntry, 0602, refused + unsafe},
      {"a default that would be used", other + "default login d password 3\n", 0644, refused + unsafe},
      {"a password alone that would be used", "machine mirror.example password t\n", 0644, refused + unsafe},
      {"executable by others carries nothing away", kEntry, 0701, "anna:s3cret"},
      {"readable by everyone, no entry for the host", other, 0644, "no entry (unsafe: " + unsafe + ")"},
      {"readable by everyone, the host's entry without credentials", "machine mirror.example\n" + other, 0644,
       "no entry (unsafe: " + unsafe + ")"},
      {"invalid and readable by everyone", "machine mirror.example password \"open\n", 0644,
       "error: invalid netrc file " + file() + ": line 1: a quoted token is not closed"},
  };
  for (const Case& c : cases) {
    ::unlink(file().c_str());
    // For mode 0 the unlink above is the whole preparation: without it the file of the previous
    // row would still be found.
    if (c.mode != 0) {
      // The mode is set by chmod after writing because the umask cuts a mode given at creation:
      // under 022, 0602 would become 0600 and the row would test nothing.
      testing::writeFile(file(), c.text);
      ::chmod(file().c_str(), c.mode);
    }
    EXPECT_EQ(lookUp(), c.result) << c.name;
  }
}

// A device that is accepted, unlike the other irregular files below. Everyone may write to it, yet
// no unsafe note is expected.
TEST_F(NetrcFileTest, TheNullDeviceHoldsNoEntry) { EXPECT_EQ(lookUp("/dev/null"), "no entry"); }

TEST_F(NetrcFileTest, AFileThatIsNotRegularIsRefusedWithoutWaitingOnIt) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // lookup that waited would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(lookUp(), "error: cannot read netrc file: " + file() + " is not a regular file");
  ::unlink(file().c_str());
  // The directory takes the same path, which is why the FIFO is unlinked first; mkdir would
  // otherwise fail with EEXIST.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_EQ(lookUp(), "error: cannot read netrc file: " + file() + " is not a regular file");
}

TEST_F(NetrcFileTest, AFileOfAnotherUserIsRefusedWhenItHoldsTheEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user can be made only as root";
  // The other user writes the file, private to itself, into a directory it
  // may write to; root could read it, and must not use it.
  const std::string shared = dir_.at("shared");
  // The umask may take write permission from the mode given here, and the other user could then
  // create nothing; the chmod that follows restores it.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ::chmod(shared.c_str(), 0777);
  const std::string theirs = shared + "/netrc";
  const std::string withoutEntry = shared + "/other-netrc";
  // The files are written under the other user's id, which makes that user their owner. The string
  // returned comes back as run.answer and shows that both writes were reached.
  const auto run = testing::runAsNobody([&] {
    // Mode 0600 leaves the owner as the only thing to object to, so the message below cannot come
    // from the permission check.
    testing::writeFile(theirs, kEntry, 0600);
    testing::writeFile(withoutEntry, "machine other.example login o password p\n", 0600);
    return std::string("written");
  });
  ASSERT_TRUE(run.ran) << run.reason;
  ASSERT_EQ(run.answer, "written");
  auto lookup = lookUpNetrc(theirs, "mirror.example");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(),
            "refusing unsafe netrc file " + theirs + ": owned by uid 65534, not by uid 0 that runs vantrel");
  // Without the entry that would be used, the file is left alone.
  EXPECT_EQ(lookUp(withoutEntry), "no entry (unsafe: owned by uid 65534, not by uid 0 that runs vantrel)");
}

TEST_F(NetrcFileTest, AFileTooLargeIsRefused) {
  // The file is larger than the limit by the 50 bytes of the entry. The entry stands first, so a
  // reader that merely stopped at the limit would still find credentials; the file must be refused
  // as a whole.
  testing::writeFile(file(), std::string(kEntry) + std::string(maxNetrcSize, ' '), 0600);
  EXPECT_EQ(lookUp(), "error: netrc file " + file() + " exceeds the 1 MiB safety limit");
}

}  // namespace
}  // namespace vantrel
