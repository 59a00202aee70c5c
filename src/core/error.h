// Error values: every fallible operation returns one instead of throwing.
//
// An Error carries its full message text, the operating-system error number
// when it came from a system call, and at most one wrapped cause. Callers test
// for a cause through the chain with is(), so that context added on the way up
// ("download failed: ...") never hides an ENOENT or EEXIST underneath.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace vantrel {

/// [[nodiscard]] like Result: a function that hands back an Error (the exec
/// that returns only on failure) must have it looked at.
class [[nodiscard]] Error {
 public:
  /// An error with the given full message and, optionally, an errno value.
  explicit Error(std::string message, int errnum = 0) : message_(std::move(message)), errnum_(errnum) {}

  /// "what: strerror(errnum)", e.g. "lstat /p: No such file or directory";
  /// non-printable characters in `what` (in a path) are escaped as
  /// escapeNonPrintable does, so the message stays one line. Where a resource
  /// limit of the process explains the error, the limit is named after it:
  /// "open /p: Too many open files (RLIMIT_NOFILE is 6)", "write /p: File too
  /// large (RLIMIT_FSIZE is 1024 bytes)".
  static Error fromErrno(const std::string& what, int errnum);

  /// An error whose message is `message`, composed by the caller, and whose
  /// cause chain continues with `cause`. For texts that join two errors, such
  /// as `first.message() + "; runtime lock release failed: " +
  /// second.message()`, where only `second` stays reachable through is().
  /// A non-zero `errnum` marks the new error itself as well.
  static Error withCause(std::string message, Error cause, int errnum = 0);

  /// `first.message() + "; " + phrase + ": " + second.message()`, with
  /// `second` alone as the cause: a step that failed, then the clean-up or
  /// recovery after it that failed too.
  static Error joined(const Error& first, const std::string& phrase, Error second);

  /// `phrase + ": " + message()`, keeping this error as the cause, so that
  /// is() still finds its errno.
  [[nodiscard]] Error wrap(const std::string& phrase) const&;
  [[nodiscard]] Error wrap(const std::string& phrase) &&;

  /// The full text of the error, causes included.
  const std::string& message() const { return message_; }

  /// True when this error or any cause in its chain carries `errnum`.
  bool is(int errnum) const;
  bool is(std::errc code) const { return is(static_cast<int>(code)); }

  /// The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
};

/// A value of type T, or the Error that kept the operation from producing it.
/// The type is [[nodiscard]], so every call that returns one must look at it;
/// a caller that drops an error on purpose says so with ignoreError().
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

/// Success or an error; `return {};` is success.
using Status = Result<void>;

/// Drops the outcome of a best-effort step whose failure leaves the caller
/// nothing to do: tidying up after an error that is already being returned,
/// or removing a file that may be gone. Each call says why in a comment.
template <class T>
void ignoreError(const Result<T>&) {}

/// Shorthand for returning an error from a function that returns Result/Status.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> failErrno(const std::string& what, int errnum) {
  return std::unexpected<Error>(Error::fromErrno(what, errnum));
}

}  // namespace vantrel
