// Credentials for an https release mirror from the user's netrc file, read
// the way curl reads it (curl, git and pip share the file). They are looked
// up for the mirror's host alone and sent only to that host and port (see
// HttpsClient::get); the built-in release host never gets any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

inline constexpr char netrcVariable[] = "NETRC";
inline constexpr int64_t maxNetrcSize = 1048576;
/// The longest line curl reads whole: it reads lines into a 4096-byte
/// buffer and silently drops a longer one, which could make another entry
/// apply; such a line makes the file invalid here instead.
inline constexpr size_t maxNetrcLineLength = 4094;

/// What a request is sent: HTTP Basic with these two, either of which may be
/// empty (an entry with a password and no login, the form of token-based
/// hosts, sends an empty login, as curl does).
struct NetrcEntry {
  std::string login;
  std::string password;
};

/// The credentials a netrc text gives for `host`, exactly as curl 7.88
/// reads them (see the grammar in netrc.cc): nothing when no "machine"
/// entry names `host` (in any ASCII letter case) and there is no "default"
/// before one that does, or when the entry that applies has neither a
/// login nor a password. An unterminated quoted token, a NUL byte or a
/// line longer than maxNetrcLineLength, met before the entry is complete,
/// fails with "line <N>: <why>"; past that point curl stops reading, and so
/// does this.
[[nodiscard]] Result<std::optional<NetrcEntry>> netrcEntryFor(std::string_view text, std::string_view host);

/// The netrc file to read: NETRC when set and not empty, else ".netrc" in
/// HOME (when set and not empty, as for the cache); "" when neither is set.
std::string netrcPath();

/// What the netrc file holds for one host.
struct NetrcLookup {
  std::string file;    // the file consulted; "" when there is none to consult
  bool found = false;  // the file exists (the null device counts, and holds nothing)
  std::optional<NetrcEntry> entry;
  /// Why the file would have been refused had it held the entry: group or
  /// others may read or write it, or another user owns it; "" when it is
  /// private to the user.
  std::string unsafe;
};

/// Reads `file` and looks `host` up in it. A missing file (or a missing
/// directory on its way) is no error: `found` stays false; the null device
/// ("NETRC=/dev/null", how netrc is switched off) is an empty file. A file
/// that is not owned by the effective user, or that group or others may
/// read or write, is refused with "refusing unsafe netrc file <file>:
/// <why>" when it holds the entry that would be used (credentials in a file
/// others can read have already leaked, and a file another user controls
/// could aim them elsewhere); otherwise nothing of it is used and `unsafe`
/// says why it would have been. A text netrcEntryFor fails on is refused
/// with "invalid netrc file <file>: line <N>: <why>". A file over
/// maxNetrcSize fails with "netrc file <file> exceeds the 1 MiB safety
/// limit"; anything but a regular file, and other errors of opening or
/// reading it, come back as "cannot read netrc file: <error of
/// platformOpenRegularFile or the read>".
[[nodiscard]] Result<NetrcLookup> lookUpNetrc(const std::string& file, std::string_view host);

}  // namespace vantrel
