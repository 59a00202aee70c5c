#include "core/error.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace vantrel {

namespace {

// A limit that a supervisor or a shell set is rarely what the user thinks
// of when a file cannot be opened or written; naming it says what to raise.
std::string limitNote(int errnum) {
  int resource = -1;
  const char* name = "";
  const char* unit = "";
  if (errnum == EMFILE) {
    resource = RLIMIT_NOFILE;
    name = "RLIMIT_NOFILE";
  } else if (errnum == EFBIG) {
    resource = RLIMIT_FSIZE;
    name = "RLIMIT_FSIZE";
    unit = " bytes";
  }
  rlimit limit;
  if (resource < 0 || ::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  return std::string(" (") + name + " is " + std::to_string(limit.rlim_cur) + unit + ")";
}

}  // namespace

Error Error::fromErrno(const std::string& what, int errnum) {
  // strerror_r (GNU form) never fails and needs no static buffer.
  char buffer[256];
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  // `what` carries a path, which may hold any byte but must not break the
  // message's line; operation words are plain text and stay as they are.
  return Error(escapeNonPrintable(what) + ": " + text + limitNote(errnum), errnum);
}

Error Error::withCause(std::string message, Error cause, int errnum) {
  Error result(std::move(message), errnum);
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
