#include "core/error.h"

#include <cstring>

#include "core/text.h"

namespace vantrel {

Error Error::fromErrno(const std::string& what, int errnum) {
  // strerror_r (GNU form) never fails and needs no static buffer.
  char buffer[256];
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  // `what` carries a path, which may hold any byte but must not break the
  // message's line; operation words are plain text and stay as they are.
  return Error(escapeNonPrintable(what) + ": " + text, errnum);
}

Error Error::withCause(std::string message, Error cause) {
  Error result(std::move(message));
  result.cause_ = std::make_shared<const Error>(std::move(cause));
  return result;
}

Error Error::joined(const Error& first, const std::string& phrase, Error second) {
  std::string text = first.message() + "; " + phrase + ": " + second.message();
  return withCause(std::move(text), std::move(second));
}

Error Error::wrap(const std::string& phrase) const& { return withCause(phrase + ": " + message_, *this); }

Error Error::wrap(const std::string& phrase) && {
  std::string text = phrase + ": " + message_;
  return withCause(std::move(text), std::move(*this));
}

bool Error::is(int errnum) const {
  for (const Error* link = this; link != nullptr; link = link->cause_.get()) {
    if (errnum != 0 && link->errnum_ == errnum) return true;
  }
  return false;
}

}  // namespace vantrel
