// The netrc file: what its text gives for a host, and which files are
// refused before anything is read from them.
#include "release/netrc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "https_fixture.h"
#include "support/files.h"
#include "support/isolated_child.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

// Each row is a text, a host and the entry expected for it, std::nullopt standing for none. The
// texts run through plain tokens, order of entries, quoting, comments and macros, so a new parsing
// rule belongs here as a further row with its own name.
TEST(NetrcTextTest, GivesTheFirstMachineOfTheHostElseTheDefault) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    std::optional<std::pair<std::string, std::string>> entry;  // login, password
  };
  using Entry = std::pair<std::string, std::string>;
  // The rows fix how entries compete. The text is taken in order and the first usable match wins,
  // so two entries for mirror.example give "first", and one without a login is passed over for the
  // default. A missing password is not a missing entry: it gives "anna" with an empty password. A
  // macro body lasts up to the blank line, so the machine line inside it does not count while the
  // one after it does. A '#' starts a comment at the start of a token, as in #note, but not inside
  // pa#ss.
  const Case cases[] = {
      {"one line", "machine mirror.example login anna password s3cret\n", "mirror.example", Entry{"anna", "s3cret"}},
      {"one token a line", "machine\nmirror.example\nlogin\nanna\npassword\ns3cret", "mirror.example",
       Entry{"anna", "s3cret"}},
      {"host in another letter case", "machine Mirror.EXAMPLE login anna password p", "mirror.example",
       Entry{"anna", "p"}},
      {"another machine only", "machine other.example login anna password p", "mirror.example", std::nullopt},
      {"the host's own entry before the default",
       "machine other.example login o password 1\nmachine mirror.example login m password 2\ndefault login d "
       "password 3",
       "mirror.example", Entry{"m", "2"}},
      {"the default for any other host", "machine other.example login o password 1\ndefault login d password 3",
       "mirror.example", Entry{"d", "3"}},
      {"the first of two entries for the host",
       "machine mirror.example login first password 1\nmachine mirror.example login second password 2",
       "mirror.example", Entry{"first", "1"}},
      {"an entry without a login gives nothing, the next one counts",
       "machine mirror.example password 1\ndefault login d password 3", "mirror.example", Entry{"d", "3"}},
      {"no password", "machine mirror.example login anna", "mirror.example", Entry{"anna", ""}},
      {"an account is skipped", "machine mirror.example login anna account acme password p", "mirror.example",
       Entry{"anna", "p"}},
      {"quoted tokens with escapes", "machine mirror.example login \"anna b\" password \"a \\\"q\\\" \\\\ #x\"",
       "mirror.example", Entry{"anna b", "a \"q\" \\ #x"}},
      {"comments",
       "# machine mirror.example login wrong password wrong\nmachine mirror.example login anna #note\n"
       "password p",
       "mirror.example", Entry{"anna", "p"}},
      {"a hash inside a token is no comment", "machine mirror.example login anna password pa#ss", "mirror.example",
       Entry{"anna", "pa#ss"}},
      {"a macro body is not read as entries",
       "macdef init\nmachine mirror.example login macro password m\n\nmachine mirror.example login anna password p",
       "mirror.example", Entry{"anna", "p"}},
      {"a port is not part of the machine", "machine mirror.example:8443 login anna password p", "mirror.example",
       std::nullopt},
      {"empty text", "", "mirror.example", std::nullopt},
      {"a machine without its name at the end", "machine", "mirror.example", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = netrcEntryFor(c.text, c.host);
    // Presence is compared with ASSERT because c.entry is dereferenced below; with an entry on one
    // side only, going on would read an empty optional.
    ASSERT_EQ(entry.has_value(), c.entry.has_value()) << c.name;
    if (entry) {
      EXPECT_EQ(entry->login, c.entry->first) << c.name;
      EXPECT_EQ(entry->password, c.entry->second) << c.name;
    }
  }
}

// The steps build on each other: the variables keep their values from one expectation to the next,
// so moving a line changes what the later ones prove.
TEST(NetrcPathTest, NetrcNamesTheFileElseTheHomeDirectoryHoldsIt) {
  testing::ScopedEnvironment env;
  env.set("NETRC", "/etc/fleet/netrc");
  env.set("HOME", "/home/anna");
  EXPECT_EQ(netrcPath(), "/etc/fleet/netrc");
  // An empty NETRC counts as not set. It must not give an empty path while HOME could still supply
  // one.
  env.set("NETRC", "");
  EXPECT_EQ(netrcPath(), "/home/anna/.netrc");
  env.unset("NETRC");
  EXPECT_EQ(netrcPath(), "/home/anna/.netrc");
  // NETRC is still unset here, so an empty HOME leaves no source for a path and the result is
  // empty, not "/.netrc".
  env.set("HOME", "");
  EXPECT_EQ(netrcPath(), "");
}

class NetrcFileTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.at("netrc"); }
  // Folds the four outcomes into one string so that a table can compare them: an error, no file, a
  // file without an entry for the host, or login:password. The order matters, since found may be
  // read only once the lookup has succeeded, and entry only once it holds a value.
  std::string lookUp() {
    auto lookup = lookUpNetrc(file(), "mirror.example");
    if (!lookup) return "error: " + lookup.error().message();
    if (!lookup->found) return "no file";
    return lookup->entry ? lookup->entry->login + ":" + lookup->entry->password : "no entry";
  }
  // The machine name equals the host that lookUp() asks for, so a file with this text that is
  // accepted gives "anna:s3cret", and any other answer comes from the checks on the file.
  static constexpr char kEntry[] = "machine mirror.example login anna password s3cret\n";
  testing::ScopedTempDir dir_;
};

TEST_F(NetrcFileTest, OnlyAPrivateRegularFileOfTheUserIsRead) {
  // Built at run time because the message carries the full path, which lies in the temporary
  // directory.
  const std::string refused = "error: refusing unsafe netrc file " + file() + ": ";
  struct Case {
    const char* name;
    mode_t mode;  // 0: no file at all
    std::string result;
  };
  // What decides is a read or write bit for group or others: 0640 has 0040 and 0602 has 0002, so
  // both are refused, while 0701 adds only the execute bit 0001 and is read.
  const Case cases[] = {
      {"owner only", 0600, "anna:s3cret"},
      {"owner read only", 0400, "anna:s3cret"},
      {"missing", 0, "no file"},
      {"readable by everyone", 0644, refused + "group or others may read or write it (chmod 600 it)"},
      {"readable by the group", 0640, refused + "group or others may read or write it (chmod 600 it)"},
      {"writable by others", 0602, refused + "group or others may read or write it (chmod 600 it)"},
      {"executable by others carries nothing away", 0701, "anna:s3cret"},
  };
  for (const Case& c : cases) {
    ::unlink(file().c_str());
    // The file of the previous case was removed just above, so mode 0 leaves nothing at the path.
    // For the others the mode is set by chmod after writing, which the umask does not alter and
    // which lets a 0400 file be filled first.
    if (c.mode != 0) {
      testing::writeFile(file(), kEntry);
      ::chmod(file().c_str(), c.mode);
    }
    EXPECT_EQ(lookUp(), c.result) << c.name;
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// lookup that waited would hang this test instead of failing it.
TEST_F(NetrcFileTest, AFileThatIsNotRegularIsRefusedWithoutWaitingOnIt) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(lookUp(), "error: cannot read netrc file: " + file() + " is not a regular file");
  ::unlink(file().c_str());
  // The same name is used again for a directory, which works only because the FIFO was unlinked
  // first.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_EQ(lookUp(), "error: cannot read netrc file: " + file() + " is not a regular file");
}

TEST_F(NetrcFileTest, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user can be made only as root";
  // The other user writes the file, private to itself, into a directory it
  // may write to; root could read it, and must not use it.
  const std::string shared = dir_.at("shared");
  // mkdir applies the umask, so 0777 can come out as 0755 under a umask of 022; the chmod that
  // follows makes the directory writable for the other user.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ::chmod(shared.c_str(), 0777);
  const std::string theirs = shared + "/netrc";
  // The write happens under the other user's identity, so the file belongs to that user from the
  // start. The returned string comes back as run.answer and shows that the write was reached.
  const auto run = testing::runAsNobody([&] {
    testing::writeFile(theirs, kEntry, 0600);
    return std::string("written");
  });
  ASSERT_TRUE(run.ran) << run.reason;
  ASSERT_EQ(run.answer, "written");
  // Called directly because lookUp() is bound to file(), and this file lies elsewhere. The mode is
  // 0600, so ownership is the only ground left for refusing it.
  auto lookup = lookUpNetrc(theirs, "mirror.example");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(),
            "refusing unsafe netrc file " + theirs + ": owned by uid 65534, not by uid 0 that runs vantrel");
}

TEST_F(NetrcFileTest, AFileTooLargeIsRefused) {
  // The entry comes first and is 50 bytes long, so the file is 50 bytes over maxNetrcSize. A
  // reader that cut the text at the limit would still find anna's entry; the error shows that the
  // whole file is refused.
  testing::writeFile(file(), std::string(kEntry) + std::string(maxNetrcSize, ' '), 0600);
  EXPECT_EQ(lookUp(), "error: netrc file " + file() + " exceeds the 1 MiB safety limit");
}

}  // namespace
}  // namespace vantrel
