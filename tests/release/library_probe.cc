// release_library_probe MODE [URL DEST | FILE]
//   idle           prints the network, TLS and ISA-L libraries mapped right now
//   fetch URL DEST downloads URL into DEST, then prints them
//   missing URL    fetches with the libcurl name pointed at nothing and
//                  prints the error
//   inflate FILE   decompresses the gzip FILE, prints "decoded by isal" or
//                  "decoded by zlib", then the libraries
//   inflate-without-isal FILE
//                  the same with the ISA-L name pointed at nothing, then the
//                  error of asking for ISA-L by name
// One library per line; "error: ..." when the fetch fails.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "archive/gzip_stream.h"
#include "core/platform_unix.h"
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
    for (const char* library : {"libcurl", "libcrypto", "libssl", "libnghttp2", "libz.", "libisal"}) {
      if (name.starts_with(library) && seen.insert(name).second) std::printf("%s\n", name.c_str());
    }
  }
}

// Reads all of `path` through a gzip reader.
vantrel::Result<vantrel::GzipInflater> inflate(const char* path, vantrel::GzipInflater inflater) {
  auto file = vantrel::platformOpen(path, O_RDONLY);
  if (!file) return vantrel::fail(file.error());
  auto reader = vantrel::GzipReader::open(*file, inflater);
  if (!reader) return vantrel::fail(reader.error());
  char buffer[4096];
  for (;;) {
    auto got = (*reader)->read(buffer, sizeof buffer);
    if (!got) return vantrel::fail(got.error());
    if (*got == 0) return (*reader)->decoding();
  }
}

void printInflated(const vantrel::Result<vantrel::GzipInflater>& inflated) {
  if (!inflated) {
    std::printf("error: %s\n", inflated.error().message().c_str());
  } else {
    std::printf("decoded by %s\n", *inflated == vantrel::GzipInflater::isal ? "isal" : "zlib");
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
  if (argc == 3 && std::strcmp(argv[1], "inflate") == 0) {
    printInflated(inflate(argv[2], vantrel::GzipInflater::automatic));
    printMappedLibraries();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "inflate-without-isal") == 0) {
    vantrel::isalSharedObject = "libisal-missing.so.2";
    printInflated(inflate(argv[2], vantrel::GzipInflater::automatic));
    printMappedLibraries();
    printInflated(inflate(argv[2], vantrel::GzipInflater::isal));
    return 0;
  }
  std::fprintf(stderr,
               "usage: release_library_probe idle | fetch URL DEST | missing URL | inflate FILE | "
               "inflate-without-isal FILE\n");
  return 2;
}
