#include "cache/inventory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sha256.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

class InventoryTest : public ::testing::Test {
 protected:
  std::string binary() const { return dir_.at("vantrel"); }
  ScopedTempDir dir_;
};

// Runs `check` in a child that has dropped to an unprivileged user, so that
// permission bits mean what they mean for a real user even when tests run
// as root. Returns the child's answer.
bool asUnprivilegedUser(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();  // already a user that permission bits bind
  const pid_t pid = fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(check() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(InventoryTest, OnlyASingleLinkRegularFileCompletesTheSet) {
  EXPECT_FALSE(runtimeSetNames(dir_.path(), "vantrel").second);  // missing

  writeFile(binary(), "binary", 0755);
  auto [names, complete] = runtimeSetNames(dir_.path(), "vantrel");
  EXPECT_TRUE(complete);
  EXPECT_EQ(names, std::vector<std::string>{"vantrel"});

  ASSERT_EQ(::link(binary().c_str(), dir_.at("second").c_str()), 0);
  EXPECT_FALSE(regularRuntimeFile(binary()));  // a second hard link anywhere
  auto digest = sha256Of("binary");
  EXPECT_FALSE(pathMatchesSHA256(binary(), *digest));
  auto equal = filesEqualSHA256(binary(), dir_.at("second"));
  ASSERT_TRUE(equal.has_value());
  EXPECT_FALSE(*equal);  // even though both name the same file
}

TEST_F(InventoryTest, SpecialFilesUnderTheBinaryNameAreIncomplete) {
  writeFile(dir_.at("elsewhere"), "binary", 0755);
  const std::function<void(const std::string&)> makers[] = {
      [&](const std::string& p) { ASSERT_EQ(::symlink(dir_.at("elsewhere").c_str(), p.c_str()), 0); },
      [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
      [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
      [](const std::string& p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(p.size(), sizeof address.sun_path);
        p.copy(address.sun_path, p.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
      },
  };
  for (const auto& make : makers) {
    ScopedTempDir dir;
    make(dir.at("vantrel"));
    EXPECT_FALSE(runtimeSetNames(dir.path(), "vantrel").second);
    EXPECT_EQ(runtimeSetReady(dir.path(), "vantrel", nullptr), false);
  }
}

TEST_F(InventoryTest, ReadinessAsksTheVerifierOnlyForACompleteSet) {
  int calls = 0;
  const Verifier rejecting = [&](const std::string& path) -> Status {
    ++calls;
    EXPECT_EQ(path, binary());
    return fail("rejected");
  };
  EXPECT_EQ(runtimeSetReady(dir_.path(), "vantrel", rejecting), false);
  EXPECT_EQ(calls, 0);
  writeFile(binary(), "anything at all", 0644);
  EXPECT_EQ(runtimeSetReady(dir_.path(), "vantrel", nullptr), true);
  EXPECT_EQ(runtimeSetReady(dir_.path(), "vantrel", rejecting), false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(runtimeSetReady(dir_.path(), "vantrel", [](const std::string&) -> Status { return {}; }), true);
}

// A check that could not be made is no verdict: the answer is its error,
// neither ready nor not ready.
TEST_F(InventoryTest, ACheckThatCouldNotBeMadeIsAnErrorAndNoAnswer) {
  writeFile(binary(), "anything at all", 0755);
  const Verifier unable = [](const std::string&) -> Status {
    return fail(checkNotMadeError(Error::fromErrno("start /x", EAGAIN).wrap("could not run")));
  };
  auto ready = runtimeSetReady(dir_.path(), "vantrel", unable);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message(), "could not run: start /x: Resource temporarily unavailable");
  EXPECT_TRUE(ready.error().is(EAGAIN));
  EXPECT_TRUE(checkNotMade(ready.error()));
  EXPECT_FALSE(checkNotMade(Error::fromErrno("start /x", EAGAIN)));
}

TEST_F(InventoryTest, SafeDirectoryIsARealDirectoryOfOursThatOnlyWeMayWrite) {
  const std::string real = dir_.at("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  EXPECT_TRUE(requireSafeRuntimeDirectory(real).has_value());

  auto missing = requireSafeRuntimeDirectory(dir_.at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ENOENT));
  EXPECT_EQ(missing.error().message(), "lstat " + dir_.at("missing") + ": No such file or directory");

  ASSERT_EQ(::symlink(real.c_str(), dir_.at("link").c_str()), 0);
  writeFile(dir_.at("file"), "", 0644);
  const std::string groupWritable = dir_.at("group"), otherWritable = dir_.at("other"), foreign = dir_.at("foreign");
  ASSERT_EQ(::mkdir(groupWritable.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(otherWritable.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(otherWritable.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  const bool canChown = ::chown(foreign.c_str(), 65534, 65534) == 0;
  for (const std::string& path : {dir_.at("link"), dir_.at("file"), groupWritable, otherWritable}) {
    auto refused = requireSafeRuntimeDirectory(path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().message(), "refusing unsafe package-cache directory: " + path);
  }
  if (canChown) {
    EXPECT_EQ(requireSafeRuntimeDirectory(foreign).error().message(),
              "refusing unsafe package-cache directory: " + foreign);
  }
}

TEST_F(InventoryTest, DigestHelpers) {
  writeFile(dir_.at("empty1"), "");
  writeFile(dir_.at("empty2"), "");
  auto equal = filesEqualSHA256(dir_.at("empty1"), dir_.at("empty2"));
  ASSERT_TRUE(equal.has_value());
  EXPECT_TRUE(*equal);

  // Different sizes are unequal without being read: neither file is readable
  // to the unprivileged child, yet it gets (false, no error).
  writeFile(dir_.at("short"), "a", 0000);
  writeFile(dir_.at("long"), "ab", 0000);
  EXPECT_TRUE(asUnprivilegedUser([&] {
    auto result = filesEqualSHA256(dir_.at("short"), dir_.at("long"));
    return result.has_value() && !*result;
  }));
  // Same size but unreadable: the open error comes back.
  writeFile(dir_.at("short2"), "b", 0000);
  EXPECT_TRUE(asUnprivilegedUser([&] {
    auto result = filesEqualSHA256(dir_.at("short"), dir_.at("short2"));
    return !result.has_value() && result.error().is(EACCES);
  }));
  // An unreadable regular file does not match, and reports nothing.
  auto digestA = sha256Of("a");
  EXPECT_TRUE(asUnprivilegedUser([&] { return !pathMatchesSHA256(dir_.at("short"), *digestA); }));
  if (::geteuid() == 0) {
    EXPECT_TRUE(pathMatchesSHA256(dir_.at("short"), *digestA));
  }

  // A missing left side reports its own lstat error before the right is examined.
  auto missing = filesEqualSHA256(dir_.at("nope"), dir_.at("nope2"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "lstat " + dir_.at("nope") + ": No such file or directory");
}

}  // namespace
}  // namespace vantrel
