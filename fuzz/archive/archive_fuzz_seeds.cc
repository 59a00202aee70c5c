// Writes the seed corpora of the archive fuzz targets: a few well-formed
// release archives in each tar form and a few hostile ones, as the tar
// fuzzer's raw input and as the extract fuzzer's input (its first byte
// chooses a tar stream to gzip, or a ready gzip file), and, for the gzip
// fuzzer, those archives gzipped, gzip members damaged in the header or the
// deflate data, and members with incomplete Huffman codes.
//
//   archive_fuzz_seeds TAR_CORPUS_DIR EXTRACT_CORPUS_DIR GZIP_CORPUS_DIR
#include <cctype>
#include <cstdio>
#include <string>

#include "core/platform_unix.h"
#include "support/archive/seed_archives.h"
#include "support/archive/tar_builder.h"

namespace {

bool writeSeed(const std::string& dir, const std::string& name, const std::string& bytes) {
  auto made = vantrel::platformMkdirAll(dir, 0755);
  auto file = vantrel::platformOpen(dir + "/" + name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!made || !file || !file->writeAll(bytes.data(), bytes.size()) || !file->close()) {
    std::fprintf(stderr, "archive_fuzz_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
    return false;
  }
  return true;
}

// A file name from a description: letters and digits, the rest dashes.
std::string seedName(const std::string& what) {
  std::string name = what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: archive_fuzz_seeds TAR_CORPUS_DIR EXTRACT_CORPUS_DIR GZIP_CORPUS_DIR\n");
    return 2;
  }
  const std::string tarDir = argv[1];
  const std::string extractDir = argv[2];
  const std::string gzipDir = argv[3];
  bool ok = true;
  for (const auto& [name, tar] : vantrel::testing::seedArchives()) {
    const std::string bytes = tar.tar();
    const std::string compressed = vantrel::testing::gzipCompress(bytes);
    ok = writeSeed(tarDir, name, std::string(1, '\0') + bytes) && ok;
    ok = writeSeed(tarDir, name + "-short-reads", std::string(1, '\x07') + bytes) && ok;
    ok = writeSeed(extractDir, name, std::string(1, '\0') + bytes) && ok;
    ok = writeSeed(extractDir, name + "-gzip", std::string(1, '\1') + compressed) && ok;
    ok = writeSeed(gzipDir, name, std::string(1, '\0') + compressed) && ok;
  }
  for (const auto& members : {vantrel::testing::damagedGzipMembers(), vantrel::testing::incompleteCodeMembers()}) {
    for (const auto& member : members) {
      ok = writeSeed(gzipDir, seedName(member.what), std::string(1, '\0') + member.bytes) && ok;
    }
  }
  return ok ? 0 : 1;
}
