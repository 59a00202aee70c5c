#include "support/archive/seed_archives.h"

#include <stdexcept>

#include "core/text.h"

namespace vantrel::testing {

namespace {

std::string fromHex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  if (!bytes) throw std::runtime_error("seed archives: " + bytes.error().message());
  return std::string(bytes->begin(), bytes->end());
}

// The gzip header of every damaged member below, unless the header is what
// is damaged: deflate, no flags, no time, no extra flags, Unix.
constexpr std::string_view kPlainHeader = "1f8b0800000000000003";

}  // namespace

std::vector<std::pair<std::string, TarBuilder>> seedArchives() {
  const std::string small = "#!/bin/sh\necho vantrel 0.8.1\n";
  std::vector<std::pair<std::string, TarBuilder>> seeds;
  seeds.emplace_back("release", releaseTar(small));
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
    TarBuilder tar = releaseTar(small);
    tar.gnuLongLink("target").entry({.name = "link", .typeFlag = '2'});
    tar.entry({.name = "big", .size = 3, .base256Size = true}, "abc");
    tar.entry({.name = "NOTICES.md", .size = 2, .prefix = "THIRD_PARTY"}, "n\n");
    seeds.emplace_back("types", std::move(tar));
  }
  {
    TarBuilder tar;
    tar.pax({{"comment", "global"}}, 'g').raw(releaseTar(small).tar(false));
    tar.entry({.name = "dir/", .typeFlag = '5'}).entry({.name = "sparse", .typeFlag = 'S', .size = 1}, "s");
    seeds.emplace_back("refused", std::move(tar));
  }
  return seeds;
}

std::vector<DamagedGzip> damagedGzipMembers() {
  const std::string header(kPlainHeader);
  const struct {
    const char* what;
    std::string hex;
    const char* error;
  } members[] = {
      {"reserved header flag",
       "1f8b0820000000000003"
       "4b0400"
       "43beb7e801000000",
       "unknown header flags set"},
      {"compression method 7",
       "1f8b0700000000000003"
       "4b0400"
       "43beb7e801000000",
       "unknown compression method"},
      {"header CRC wrong",
       "1f8b0802000000000003"
       "1234"
       "4b0400"
       "43beb7e801000000",
       "header crc mismatch"},
      {"block type 3",
       header + "07"
                "0000000000000000",
       "invalid block type"},
      {"stored block lengths",
       header + "010300fcfe616263"
                "c2412435"
                "03000000",
       "invalid stored block lengths"},
      {"length code 286",
       header + "4b1c0300"
                "43beb7e801000000",
       "invalid literal/length code"},
      {"distance code 30",
       header + "4b4c023e00"
                "6d48839e02000000",
       "invalid distance code"},
      {"distance too far back",
       header + "4b044200"
                "43beb7e801000000",
       "invalid distance too far back"},
      {"287 length codes",
       header + "f5000000"
                "0000000000000000",
       "too many length or distance symbols"},
      {"length of the wrong member",
       header + "4b0400"
                "43beb7e802000000",
       "incorrect length check"},
  };
  std::vector<DamagedGzip> damaged;
  for (const auto& member : members)
    damaged.push_back({member.what, fromHex(member.hex), std::string("gzip: ") + member.error});
  return damaged;
}

std::vector<DamagedGzip> incompleteCodeMembers() {
  // One dynamic block holding "a" and the end of the block, with one of
  // its three codes incomplete.
  const std::string header(kPlainHeader);
  return {
      {"distance code",
       fromHex(header + "05e1010900000080206cf5ff094b"
                        "43beb7e801000000"),
       "gzip: invalid distances set"},
      {"code length code",
       fromHex(header + "05e10109000000002064b57f0955"
                        "43beb7e801000000"),
       "gzip: invalid code lengths set"},
      {"literal/length code",
       fromHex(header + "05e1010900000080206cedff0935"
                        "43beb7e801000000"),
       "gzip: invalid literal/lengths set"},
  };
}

}  // namespace vantrel::testing
