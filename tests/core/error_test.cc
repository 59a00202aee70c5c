/*
 * Checks the text an Error carries and the errno it answers to. Each wrapping puts its text in
 * front, so a message reads from the outermost failure inwards, while is() still finds the errno
 * at the bottom of the causes. Messages are compared whole, so a changed separator or order fails
 * here.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel {
namespace {

TEST(ErrorTest, FromErrnoNamesOperationPathAndSystemText) {
  const Error error = Error::fromErrno("lstat /nowhere", ENOENT);
  EXPECT_EQ(error.message(), "lstat /nowhere: No such file or directory");
  EXPECT_TRUE(error.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(error.is(std::errc::file_exists));
}

TEST(ErrorTest, FromErrnoKeepsAPathWithAnyBytesOnOneLine) {
  // The newline turns into a backslash and an n; the escape character and 0xff turn into \x1b and
  // \xff. The printable "[2J" stays as it is.
  const Error error = Error::fromErrno("rename /a\nb /c\x1b[2J\xff", EXDEV);
  EXPECT_EQ(error.message(), "rename /a\\nb /c\\x1b[2J\\xff: Invalid cross-device link");
  EXPECT_TRUE(error.is(EXDEV));
}

TEST(ErrorTest, WrapKeepsTheCauseReachable) {
  const Error wrapped = Error::fromErrno("open /x", EEXIST).wrap("extraction failed").wrap("outer");
  EXPECT_EQ(wrapped.message(), "outer: extraction failed: open /x: File exists");
  EXPECT_TRUE(wrapped.is(EEXIST));
  // An ASSERT, as the next line dereferences the pointer. One step down takes off just "outer".
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "extraction failed: open /x: File exists");
}

TEST(ErrorTest, WithCauseComposesTextAndKeepsOnlyTheGivenCause) {
  const Error operation = Error::fromErrno("rename a b", ENOENT);
  const Error release = Error::fromErrno("close lock", EIO);
  const Error joined =
      Error::withCause(operation.message() + "; runtime lock release failed: " + release.message(), release);
  EXPECT_EQ(joined.message(),
            "rename a b: No such file or directory; runtime lock release failed: close lock: Input/output error");
  EXPECT_TRUE(joined.is(EIO));
  EXPECT_FALSE(joined.is(ENOENT));  // the operation error survives as text only
}

TEST(ErrorTest, PlainErrorsMatchNoErrno) {
  const Error plain("plain");
  // Zero is no match either, so a plain error can't pass for one with errno 0.
  EXPECT_FALSE(plain.is(0));
  EXPECT_FALSE(plain.is(ENOENT));
}

TEST(ErrorTest, JoinedKeepsTheFirstAsTextAndTheSecondAsCause) {
  const Error operation = Error::fromErrno("rename a b", ENOENT);
  const Error joined = Error::joined(operation, "recovery failed", Error::fromErrno("close lock", EIO));
  EXPECT_EQ(joined.message(), "rename a b: No such file or directory; recovery failed: close lock: Input/output error");
  EXPECT_TRUE(joined.is(EIO));
  EXPECT_FALSE(joined.is(ENOENT));
}

}  // namespace
}  // namespace vantrel
