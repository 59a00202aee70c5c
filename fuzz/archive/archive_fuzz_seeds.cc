// Writes the seed corpora of the archive fuzz targets: a few well-formed
// release archives in each tar form and a few hostile ones, as the tar
// fuzzer's raw input and as the extract fuzzer's input (its first byte
// chooses a tar stream to gzip, or a ready gzip file).
//
//   archive_fuzz_seeds TAR_CORPUS_DIR EXTRACT_CORPUS_DIR
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/platform_unix.h"
#include "support/archive/tar_builder.h"

using vantrel::testing::TarBuilder;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: archive_fuzz_seeds TAR_CORPUS_DIR EXTRACT_CORPUS_DIR\n");
    return 2;
  }
  const std::string small = "#!/bin/sh\necho vantrel 0.8.1\n";
  std::vector<std::pair<std::string, TarBuilder>> seeds;
  seeds.emplace_back("release", vantrel::testing::releaseTar(small));
  {
    TarBuilder tar;
    tar.pax({{"path", "vantrel"}, {"size", std::to_string(small.size())}})
        .entry({.name = "PaxHeaders/vantrel", .size = 1}, small)
        .gnuLongName("LICENSE")
        .file("@LongLink-holder", "license\n")
        .entry({.name = "install.sh", .typeFlag = '\0', .size = 3, .magic = ""}, "sh\n")
        .file("THIRD_PARTY_NOTICES.md", "n\n");
    seeds.emplace_back("extensions", std::move(tar));
  }
  {
    TarBuilder tar = vantrel::testing::releaseTar(small);
    tar.gnuLongLink("target").entry({.name = "link", .typeFlag = '2'});
    tar.entry({.name = "big", .size = 3, .base256Size = true}, "abc");
    tar.entry({.name = "NOTICES.md", .size = 2, .prefix = "THIRD_PARTY"}, "n\n");
    seeds.emplace_back("types", std::move(tar));
  }
  {
    TarBuilder tar;
    tar.pax({{"comment", "global"}}, 'g').raw(vantrel::testing::releaseTar(small).tar(false));
    tar.entry({.name = "dir/", .typeFlag = '5'}).entry({.name = "sparse", .typeFlag = 'S', .size = 1}, "s");
    seeds.emplace_back("refused", std::move(tar));
  }

  const std::string tarDir = argv[1];
  const std::string extractDir = argv[2];
  bool ok = true;
  for (const auto& [name, tar] : seeds) {
    const std::string bytes = tar.tar();
    ok = writeSeed(tarDir, name, std::string(1, '\0') + bytes) && ok;
    ok = writeSeed(tarDir, name + "-short-reads", std::string(1, '\x07') + bytes) && ok;
    ok = writeSeed(extractDir, name, std::string(1, '\0') + bytes) && ok;
    ok = writeSeed(extractDir, name + "-gzip", std::string(1, '\1') + vantrel::testing::gzipCompress(bytes)) && ok;
  }
  return ok ? 0 : 1;
}
