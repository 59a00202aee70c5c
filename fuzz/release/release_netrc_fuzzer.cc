// Runs arbitrary text through the netrc reader, as the text of the file
// looked up for "mirror.example". Properties (AddressSanitizer catches any
// read past the end of the text):
//   - a refusal names a line of the text and one of the reader's reasons;
//   - the host matches in any ASCII letter case, as curl matches it;
//   - credentials that are read round-trip: written as the entry of the
//     host in each of the table's forms, they read back the same;
//   - nothing the reader refuses reaches a request: an accepted text holds
//     no NUL byte on the lines read, so the credentials hold none either.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.h"
#include "release/netrc.h"

using vantrel::fuzzing::require;

namespace {

// A token in quotes, with the escapes the reader undoes.
std::string quoted(std::string_view token) {
  std::string out = "\"";
  for (char c : token) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The forms a file may give the same credentials in, each with what it
// must read back as.
std::vector<std::string> forms(const vantrel::NetrcEntry& entry) {
  const std::string login = quoted(entry.login);
  const std::string password = quoted(entry.password);
  return {
      "machine mirror.example login " + login + " password " + password + "\n",
      "MACHINE Mirror.Example\nLOGIN " + login + "\nPASSWORD " + password + "\n",
      "machine other.example login x password y\ndefault login " + login + " password " + password + "\n",
      "# a comment\nmacdef init\nmachine mirror.example login no password no\n\nmachine mirror.example password " +
          password + " login " + login + "\n",
  };
}

bool holdsLine(std::string_view message) {
  if (!message.starts_with("line ")) return false;
  const size_t colon = message.find(": ");
  if (colon == std::string_view::npos || colon == 5) return false;
  const std::string_view why = message.substr(colon + 2);
  return why == "a NUL byte" || why == "a quoted token is not closed" || why.starts_with("longer than ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = vantrel::netrcEntryFor(text, "mirror.example");
  const auto readUpper = vantrel::netrcEntryFor(text, "MIRROR.example");
  require(read.has_value() == readUpper.has_value());
  if (!read) {
    require(holdsLine(read.error().message()));
    require(read.error().message() == readUpper.error().message());
    return 0;
  }
  require(read->has_value() == readUpper->has_value());
  if (!*read) return 0;
  const vantrel::NetrcEntry& entry = **read;
  require(entry.login == (*readUpper)->login && entry.password == (*readUpper)->password);
  require(entry.login.find('\0') == std::string::npos && entry.password.find('\0') == std::string::npos);
  for (const std::string& form : forms(entry)) {
    const auto again = vantrel::netrcEntryFor(form, "mirror.example");
    if (!again) {
      // A token near the line limit may not fit on a line with others.
      require(again.error().message().find("longer than") != std::string::npos);
      continue;
    }
    require(again->has_value() && (*again)->login == entry.login && (*again)->password == entry.password);
  }
  return 0;
}
