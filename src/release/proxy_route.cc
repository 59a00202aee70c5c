#include "release/proxy_route.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace vantrel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `address` lies in `network`/`bits` (all bits when `bits` is 0),
// both of the family `family`.
bool addressInNetwork(int family, const std::string& address, const std::string& network, unsigned bits) {
  std::array<unsigned char, 16> host{};
  std::array<unsigned char, 16> net{};
  const unsigned width = family == AF_INET ? 32 : 128;
  if (::inet_pton(family, address.c_str(), host.data()) != 1) return false;
  if (::inet_pton(family, network.c_str(), net.data()) != 1) return false;
  if (bits > width) return false;
  if (bits == 0) bits = width;
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (host[i] != net[i]) return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (host[whole] & mask) == (net[whole] & mask);
}

}  // namespace

bool noProxyMatches(std::string_view host, std::string_view noProxy) {
  if (host.empty() || noProxy.empty()) return false;
  if (noProxy == "*") return true;
  int family = 0;
  std::string name(host);
  if (name.front() == '[') {
    const size_t end = name.find(']');
    if (end == std::string::npos) return false;
    name = name.substr(1, end - 1);
    family = AF_INET6;
  } else {
    unsigned char probe[4];
    if (::inet_pton(AF_INET, name.c_str(), probe) == 1) {
      family = AF_INET;
    } else if (name.back() == '.') {
      name.pop_back();
    }
  }
  const std::string lowerName = asciiLower(name);
  size_t at = 0;
  while (at < noProxy.size()) {
    while (at < noProxy.size() && isBlank(noProxy[at])) ++at;
    const size_t start = at;
    while (at < noProxy.size() && !isBlank(noProxy[at]) && noProxy[at] != ',') ++at;
    std::string_view token = noProxy.substr(start, at - start);
    if (!token.empty()) {
      bool match = false;
      if (family == 0) {
        if (token.back() == '.') token.remove_suffix(1);
        if (!token.empty() && token.front() == '.') token.remove_prefix(1);
        const std::string lowerToken = asciiLower(token);
        if (lowerToken.size() == lowerName.size()) {
          match = lowerToken == lowerName;
        } else if (lowerToken.size() < lowerName.size()) {
          match = lowerName[lowerName.size() - lowerToken.size() - 1] == '.' && lowerName.ends_with(lowerToken);
        }
      } else {
        std::string network(token);
        unsigned bits = 0;
        if (const size_t slash = network.find('/'); slash != std::string::npos) {
          bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
          network.resize(slash);
        }
        match = addressInNetwork(family, name, network, bits);
      }
      if (match) return true;
    }
    while (at < noProxy.size() && isBlank(noProxy[at])) ++at;
    while (at < noProxy.size() && noProxy[at] == ',') ++at;
  }
  return false;
}

}  // namespace vantrel
