// release_library_probe MODE [URL DEST]
//   idle           prints the network and TLS libraries mapped right now
//   fetch URL DEST downloads URL into DEST, then prints them
//   missing URL    fetches with the libcurl name pointed at nothing and
//                  prints the error
// One library per line; "error: ..." when the fetch fails.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "release/curl_api.h"
#include "release/http_get.h"

namespace {

void printMappedLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (const char* library : {"libcurl", "libcrypto", "libssl", "libnghttp2", "libz."}) {
      if (name.starts_with(library) && seen.insert(name).second) std::printf("%s\n", name.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) {
    printMappedLibraries();
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "fetch") == 0) {
    auto fetched = vantrel::httpGet(argv[2], argv[3]);
    if (!fetched) std::printf("error: %s\n", fetched.error().message().c_str());
    printMappedLibraries();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "missing") == 0) {
    vantrel::curlSharedObject = "libcurl-missing.so.4";
    auto fetched = vantrel::httpGetWithLimit(argv[2], "/dev/null", 1 << 20);
    std::printf("error: %s\n", fetched ? "none" : fetched.error().message().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: release_library_probe idle | fetch URL DEST | missing URL\n");
  return 2;
}
