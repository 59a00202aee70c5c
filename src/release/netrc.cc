/*
 * Finds the login and password a netrc file holds for one host. The lookup checks the opened
 * file's owner, mode and size before any text is parsed, then hands the text to a single forward
 * pass over its tokens. The tokenizer drops comments by itself and macro bodies when the parser
 * asks for it. A missing file gives an empty result, while other failures to open or read it are
 * errors.
 */
#include "release/netrc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/path.h"
#include "core/platform_unix.h"
#include "core/text.h"

namespace vantrel {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The netrc text as a stream of tokens, with comments and macro bodies
// already left out of it.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  std::optional<std::string> next() {
    for (;;) {
      while (at_ < text_.size() && isSeparator(text_[at_])) ++at_;
      if (at_ >= text_.size()) return std::nullopt;
      // A "#" counts only where a token starts: an unquoted pa#ss stays whole.
      if (text_[at_] != '#') break;
      skipLine();
    }
    std::string token;
    if (text_[at_] == '"') {
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        char c = text_[at_];
        // A backslash that is the text's last character has nothing to escape and is kept as it
        // stands.
        if (c == '\\' && at_ + 1 < text_.size()) {
          c = text_[++at_];
          c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
        token.push_back(c);
      }
      if (at_ < text_.size()) ++at_;  // the closing quote
      return token;
    }
    while (at_ < text_.size() && !isSeparator(text_[at_])) token.push_back(text_[at_++]);
    return token;
  }

  /// A macro's body: everything up to the next empty line.
  void skipMacro() {
    // The rest of the "macdef" line, with the macro's name, goes first, so that the loop begins at
    // a line start.
    skipLine();
    while (at_ < text_.size()) {
      // The last line may lack a line feed: find then gives npos, which min cuts to the text's
      // size.
      const size_t end = std::min(text_.find('\n', at_), text_.size());
      const std::string_view line = text_.substr(at_, end - at_);
      at_ = end < text_.size() ? end + 1 : end;
      if (line.empty() || line == "\r") return;
    }
  }

 private:
  void skipLine() {
    const size_t end = text_.find('\n', at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  std::string_view text_;
  size_t at_ = 0;
};

Error unsafeNetrc(const std::string& file, const std::string& why) {
  return Error("refusing unsafe netrc file " + escapeNonPrintable(file) + ": " + why);
}

}  // namespace

std::optional<NetrcEntry> netrcEntryFor(std::string_view text, std::string_view host) {
  const std::string wanted = asciiLower(host);
  Tokens tokens(text);
  std::optional<NetrcEntry> fallback;
  // The entry being read: whether it is for `host`, or the default one.
  enum class Scope { other, machine, anyHost } scope = Scope::other;
  std::optional<NetrcEntry> current;
  // Closes the entry read so far and tells whether the search is over. It must run before the next
  // entry replaces scope and current, and once more after the last token, where no keyword closes
  // the entry.
  const auto endEntry = [&]() -> bool {
    if (scope == Scope::machine && current && !current->login.empty()) return true;
    // The first default entry with a login is kept without ending the search, since a machine
    // entry further down still wins.
    if (scope == Scope::anyHost && !fallback && current && !current->login.empty()) fallback = current;
    current.reset();
    return false;
  };
  while (auto token = tokens.next()) {
    if (*token == "machine" || *token == "default") {
      if (endEntry()) return current;
      const bool isDefault = *token == "default";
      const auto name = isDefault ? std::optional<std::string>() : tokens.next();
      scope = isDefault ? Scope::anyHost : name && asciiLower(*name) == wanted ? Scope::machine : Scope::other;
      current = NetrcEntry();
    } else if (*token == "login" || *token == "password") {
      auto value = tokens.next();
      // The value is already consumed here, so one that stands before any entry is dropped, not
      // taken for a keyword.
      if (!value || !current) continue;
      (*token == "login" ? current->login : current->password) = std::move(*value);
    } else if (*token == "account") {
      (void)tokens.next();
    } else if (*token == "macdef") {
      tokens.skipMacro();
    }
  }
  if (endEntry()) return current;
  return fallback;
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
  auto opened = platformOpenRegularFile(file);
  if (!opened) {
    if (opened.error().is(ENOENT) || opened.error().is(ENOTDIR)) return lookup;
    return fail(std::move(opened.error()).wrap("cannot read netrc file"));
  }
  auto status = opened->stat();
  if (!status) return fail(std::move(status.error()).wrap("cannot read netrc file"));
  const uid_t owner = status->record().st_uid;
  if (owner != ::geteuid()) {
    return fail(unsafeNetrc(file, "owned by uid " + std::to_string(owner) + ", not by uid " +
                                      std::to_string(::geteuid()) + " that runs vantrel"));
  }
  // Mode 0640 leaves 040 and is refused; 0600 leaves 0 and passes.
  if ((status->permissionBits() & 066) != 0) {
    return fail(unsafeNetrc(file, "group or others may read or write it (chmod 600 it)"));
  }
  // One byte more than the limit is asked for, so that a file of exactly 1048576 bytes passes and
  // a longer one shows.
  auto text = opened->readAll(static_cast<size_t>(maxNetrcSize) + 1);
  if (!text) return fail(std::move(text.error()).wrap("cannot read netrc file"));
  if (text->size() > static_cast<size_t>(maxNetrcSize)) {
    return fail("netrc file " + escapeNonPrintable(file) + " exceeds the 1 MiB safety limit");
  }
  lookup.found = true;
  lookup.entry = netrcEntryFor(*text, host);
  return lookup;
}

}  // namespace vantrel
