// Bounded downloads: one URL into one file, refused when the body is larger
// than a byte limit, by the declared length and by what actually arrives.
#pragma once

#include <cstdint>
#include <string>

#include "archive/limits.h"  // maxReleaseArchiveSize, the archive's bound
#include "core/error.h"
#include "release/https_client.h"

namespace vantrel {

/// Fetches `rawURL` into `dest` through the shared client. On success `dest`
/// holds the complete body and is closed (not synced). On failure `dest`
/// does not exist, unless the failure came before it was created: the URL
/// rule, a limit of zero or less ("invalid compressed archive safety limit"),
/// a transport error (returned unchanged), a status other than 200
/// ("HTTP <status> for <rawURL>") and a declared length over the limit
/// ("release archive exceeds the <maxBytes>-byte compressed safety limit")
/// all leave it untouched. A body of exactly `maxBytes` bytes is accepted;
/// at most `maxBytes` + 1 bytes are ever read. While the body arrives and
/// standard error is a terminal, a progress meter is drawn there. `report`,
/// when given, is filled in for the retry decision (see HttpsClient::get).
[[nodiscard]] Status httpGetWithLimit(const std::string& rawURL, const std::string& dest, int64_t maxBytes,
                                      FetchReport* report = nullptr);

/// httpGetWithLimit with maxReleaseArchiveSize.
[[nodiscard]] Status httpGet(const std::string& rawURL, const std::string& dest, FetchReport* report = nullptr);

/// httpGetWithLimit for a file on disk instead of a URL: `source` is copied
/// into `dest` under the same limit and with the same results, the size of
/// `source` standing in for the declared length. Errors of reading `source`
/// come back unchanged (see readFileAsResponse).
[[nodiscard]] Status copyWithLimit(const std::string& source, const std::string& dest, int64_t maxBytes);

}  // namespace vantrel
