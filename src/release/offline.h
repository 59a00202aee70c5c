// The offline switch, VANTREL_OFFLINE: a user's word that the launcher may
// not touch the network at all (a plane, an air-gapped machine). A warm
// start and a mirror directory need no network; everything else then fails
// before any request instead of spending its retries on a name lookup.
#pragma once

#include <string_view>

#include "core/error.h"

namespace vantrel {

inline constexpr char offlineVariable[] = "VANTREL_OFFLINE";

/// Reads a value of VANTREL_OFFLINE: "" and "0" mean online, "1" offline;
/// every other value fails with
/// `"invalid VANTREL_OFFLINE: neither 0 nor 1: " + quote(value)`.
[[nodiscard]] Result<bool> parseOfflineSwitch(std::string_view value);

/// parseOfflineSwitch of the environment's value; unset counts as "".
[[nodiscard]] Result<bool> offlineSwitchFromEnvironment();

}  // namespace vantrel
