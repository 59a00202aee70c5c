// Credentials for an https release mirror from the user's netrc file, the
// format curl, git and pip read. They are looked up for the mirror's host
// alone and sent only to that host and port (see HttpsClient::get); the
// built-in release host never gets any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

inline constexpr char netrcVariable[] = "NETRC";
inline constexpr int64_t maxNetrcSize = 1048576;

struct NetrcEntry {
  std::string login;
  std::string password;
};

/// The entry of a netrc text for `host`: the first "machine" entry whose name
/// equals `host` in any ASCII letter case, else the "default" entry. Tokens
/// are separated by white space; a token may be double-quoted with
/// backslash escapes (\" \\ \n \r \t); a token that begins with "#" starts a
/// comment to the end of its line; "account" values are skipped, and a
/// "macdef" body runs to the next empty line. An entry without a login
/// gives nothing; one without a password has an empty one.
std::optional<NetrcEntry> netrcEntryFor(std::string_view text, std::string_view host);

/// The netrc file to read: NETRC when set and not empty, else ".netrc" in
/// HOME (when set and not empty, as for the cache); "" when neither is set.
std::string netrcPath();

/// What the netrc file holds for one host.
struct NetrcLookup {
  std::string file;    // the file consulted; "" when there is none to consult
  bool found = false;  // the file exists
  std::optional<NetrcEntry> entry;
};

/// Reads `file` and looks `host` up in it. A missing file (or a missing
/// directory on its way) is no error: `found` stays false. A file that is
/// not owned by the effective user, or that group or others may read or
/// write, is refused with "refusing unsafe netrc file <file>: <why>" (the
/// ssh rule for secrets: credentials in a file others can read have
/// already leaked, and a file another user controls could aim them
/// elsewhere). A file over maxNetrcSize fails with "netrc file <file>
/// exceeds the 1 MiB safety limit"; anything but a regular file, and other
/// errors of opening or reading it, come back as "cannot read netrc file:
/// <error of platformOpenRegularFile or the read>".
[[nodiscard]] Result<NetrcLookup> lookUpNetrc(const std::string& file, std::string_view host);

}  // namespace vantrel
