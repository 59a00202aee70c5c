#include "release/netrc.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"

namespace vantrel {
namespace {

// The netrc grammar as curl 7.88 reads it (its lib/netrc.c), which this
// reader follows token for token so that the launcher sends what curl would
// send with the same file:
//
//   file     = *line                   ; read line by line, each with its "\n"
//   line     = *( *BLANK token ) *BLANK [ "#" *anything ] [ "\n" ]
//   BLANK    = " " / "\t"              ; only these are skipped before a token
//   token    = quoted / plain
//   plain    = *( any byte but SPACE ) ; SPACE: " " \t \n \v \f \r; may be empty
//   quoted   = DQUOTE *( qchar / "\" any ) DQUOTE
//                                      ; \n \r \t are control characters, any
//                                      ; other escaped byte stands for itself
//
// A token that begins with "#" turns the rest of its line into a comment;
// a "#" inside a token is part of it. After a token one byte is passed over
// unread: the separator of a plain token, whatever follows a quoted one
// (`"anna"x` is "anna"). So a SPACE byte that is not a BLANK and follows a
// separator ("\r\n", " \n") is an empty token: in "password\r\nsecret" the
// password is "" and "secret" is a token of its own.
//
// The tokens drive four states, keywords matched in any letter case:
//   nothing:   "machine" -> hostFound; "default" -> entry; "macdef" -> macro;
//              every other token is passed over
//   hostFound: the host's name -> entry; any other name -> nothing
//   entry:     "login" X / "password" X set the login / the password;
//              "machine" -> hostFound and "default" -> entry, both forgetting
//              the password, and turning a login into an empty one;
//              a keyword whose value is pending takes the next token, keyword
//              or not; every other token ("account", "macdef") is passed over
//   macro:     the rest of its line is passed over, up to an empty token
//              (which ends the macro at once); later lines are passed over
//              until one begins with "\n" or "\r", which is read
// The reading stops before the first token that comes once both a login and
// a password are set. The credentials count only when an entry was entered
// (the host's "machine", or a "default"); a missing login is sent empty.
//
// Where curl silently drops a line (one holding a NUL byte, one longer than
// its 4096-byte buffer) and an unterminated quote, which curl refuses, the
// file is refused here, naming the line; lines past the point where the
// reading stops are not looked at, as curl does not read them.

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// The tokens of one line, as curl cuts them.
class LineTokens {
 public:
  // `line` holds its "\n", if it has one.
  explicit LineTokens(std::string_view line) : line_(line) {}

  /// The next token, or nothing at the end of the line or at a comment.
  /// Fails on a quoted token that is not closed.
  Result<std::optional<std::string>> next() {
    while (at_ < line_.size() && isBlank(line_[at_])) ++at_;
    if (at_ >= line_.size() || line_[at_] == '#') return std::optional<std::string>();
    std::string token;
    if (line_[at_] != '"') {
      size_t end = at_;
      while (end < line_.size() && !isSpace(line_[end])) ++end;
      token = line_.substr(at_, end - at_);
      at_ = end + 1;
      return std::optional<std::string>(std::move(token));
    }
    for (size_t i = at_ + 1; i < line_.size(); ++i) {
      char c = line_[i];
      if (c == '"') {
        at_ = i + 2;  // the closing quote and the byte after it
        return std::optional<std::string>(std::move(token));
      }
      if (c == '\\') {
        if (++i == line_.size()) break;
        c = line_[i];
        c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      }
      token.push_back(c);
    }
    return fail("a quoted token is not closed");
  }

 private:
  std::string_view line_;
  size_t at_ = 0;
};

// The reading of a netrc text for one host: the state machine above.
class Reading {
 public:
  explicit Reading(std::string_view host) : host_(host) {}

  /// Reads one line; false once the reading has stopped.
  Result<bool> line(std::string_view text) {
    if (state_ == State::macro) {
      if (!text.starts_with('\n') && !text.starts_with('\r')) return true;
      state_ = State::nothing;
    }
    LineTokens tokens(text);
    for (;;) {
      auto token = tokens.next();
      if (!token) return fail(std::move(token.error()));
      if (!*token) return true;
      if (complete()) return false;
      take(**token);
    }
  }

  /// Both a login and a password are set: no further token is read.
  bool complete() const { return login_ && password_; }

  std::optional<NetrcEntry> result() const {
    if (!entered_ || (!login_ && !password_)) return std::nullopt;
    return NetrcEntry{login_.value_or(""), password_.value_or("")};
  }

 private:
  enum class State { nothing, hostFound, entry, macro };
  enum class Pending { none, login, password };

  void take(const std::string& token) {
    switch (state_) {
      case State::nothing:
        if (equalsNoCase(token, "macdef")) {
          state_ = State::macro;
        } else if (equalsNoCase(token, "machine")) {
          state_ = State::hostFound;
        } else if (equalsNoCase(token, "default")) {
          enter();
        }
        return;
      case State::macro:
        if (token.empty()) state_ = State::nothing;
        return;
      case State::hostFound:
        if (equalsNoCase(token, host_)) {
          enter();
        } else {
          state_ = State::nothing;
        }
        return;
      case State::entry:
        if (pending_ != Pending::none) {
          (pending_ == Pending::login ? login_ : password_) = token;
          pending_ = Pending::none;
        } else if (equalsNoCase(token, "login")) {
          pending_ = Pending::login;
        } else if (equalsNoCase(token, "password")) {
          pending_ = Pending::password;
        } else if (equalsNoCase(token, "machine") || equalsNoCase(token, "default")) {
          password_.reset();
          if (login_) login_->clear();
          if (equalsNoCase(token, "machine")) state_ = State::hostFound;
        }
        return;
    }
  }

  void enter() {
    state_ = State::entry;
    entered_ = true;
  }

  std::string_view host_;
  State state_ = State::nothing;
  Pending pending_ = Pending::none;
  bool entered_ = false;
  std::optional<std::string> login_;
  std::optional<std::string> password_;
};

Error unsafeNetrc(const std::string& file, const std::string& why) {
  return Error("refusing unsafe netrc file " + escapeNonPrintable(file) + ": " + why);
}

// The null device: NETRC=/dev/null switches netrc off, for curl as here.
bool isNullDevice(const std::string& file) {
  auto status = platformStat(file);
  if (!status) return false;
  const struct stat& record = status->record();
  return S_ISCHR(record.st_mode) && major(record.st_rdev) == 1 && minor(record.st_rdev) == 3;
}

}  // namespace

Result<std::optional<NetrcEntry>> netrcEntryFor(std::string_view text, std::string_view host) {
  Reading reading(host);
  size_t number = 1;
  for (size_t start = 0; start < text.size() && !reading.complete(); ++number) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    const auto fault = [&](const std::string& why) { return Error("line " + std::to_string(number) + ": " + why); };
    if (line.find('\0') != std::string_view::npos) return fail(fault("a NUL byte"));
    if (line.size() - (line.ends_with('\n') ? 1 : 0) > maxNetrcLineLength) {
      return fail(fault("longer than " + std::to_string(maxNetrcLineLength) + " bytes"));
    }
    auto more = reading.line(line);
    if (!more) return fail(fault(more.error().message()));
    if (!*more) break;
  }
  return reading.result();
}

std::string netrcPath() {
  if (const char* named = platformSetting(netrcVariable)) return named;
  if (const char* home = platformSetting("HOME")) return joinPath({home, ".netrc"});
  return "";
}

Result<NetrcLookup> lookUpNetrc(const std::string& file, std::string_view host) {
  NetrcLookup lookup;
  lookup.file = file;
  if (file.empty()) return lookup;
  if (isNullDevice(file)) {
    lookup.found = true;
    return lookup;
  }
  auto opened = platformOpenRegularFile(file);
  if (!opened) {
    if (opened.error().is(ENOENT) || opened.error().is(ENOTDIR)) return lookup;
    return fail(std::move(opened.error()).wrap("cannot read netrc file"));
  }
  auto status = opened->stat();
  if (!status) return fail(std::move(status.error()).wrap("cannot read netrc file"));
  const uid_t owner = status->record().st_uid;
  if (owner != ::geteuid()) {
    lookup.unsafe =
        "owned by uid " + std::to_string(owner) + ", not by uid " + std::to_string(::geteuid()) + " that runs vantrel";
  } else if ((status->permissionBits() & 066) != 0) {
    lookup.unsafe = "group or others may read or write it (chmod 600 it)";
  }
  auto text = opened->readAll(static_cast<size_t>(maxNetrcSize) + 1);
  if (!text) return fail(std::move(text.error()).wrap("cannot read netrc file"));
  if (text->size() > static_cast<size_t>(maxNetrcSize)) {
    return fail("netrc file " + escapeNonPrintable(file) + " exceeds the 1 MiB safety limit");
  }
  auto entry = netrcEntryFor(*text, host);
  if (!entry) return fail("invalid netrc file " + escapeNonPrintable(file) + ": " + entry.error().message());
  if (*entry && !lookup.unsafe.empty()) return fail(unsafeNetrc(file, lookup.unsafe));
  lookup.found = true;
  lookup.entry = std::move(*entry);
  return lookup;
}

}  // namespace vantrel
