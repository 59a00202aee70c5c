// Builds tar and tar.gz archives byte by byte for tests and benchmarks, well
// formed or deliberately not: any type flag, name, prefix or link name, a
// declared size that differs from the content, base-256 or raw size fields,
// pax records (also malformed ones), GNU long names, bad checksums, missing
// end blocks, concatenated or truncated gzip streams.
//
// Failures of the builder itself (zlib, writing a file) throw
// std::runtime_error: they are faults of the test, not of the code tested.
//
//   TarBuilder tar;
//   tar.file("vantrel", "#!/bin/sh\n").entry({.name = "dir/", .typeFlag = '5'});
//   tar.writeTarGz(dir.at("release.tar.gz"));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

/// Every field of one 512-byte tar header that a test may want to set.
struct TarHeaderSpec {
  std::string name{};
  char typeFlag = '0';
  int64_t size = 0;          // the declared size
  bool base256Size = false;  // write the size in GNU base-256 form
  std::string sizeField{};   // when not empty: the raw size field (up to 12 bytes), e.g. "12x"
  std::string linkName{};
  std::string prefix{};  // the ustar prefix (only meaningful with the ustar magic)
  mode_t mode = 0644;
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);                 // magic and version; GNU is "ustar  \0"
  int checksumDelta = 0;  // added to the right checksum: non-zero makes it wrong
};

/// One header block.
std::string tarHeaderBlock(const TarHeaderSpec& header);

/// One pax record, "<length> <keyword>=<value>\n", the decimal length
/// counting the whole record.
std::string paxRecord(std::string_view key, std::string_view value);

/// Zero bytes from `size` up to the next multiple of 512.
std::string tarPadding(size_t size);

/// `data` as one gzip member.
std::string gzipCompress(std::string_view data, int level = 6);

class TarBuilder {
 public:
  /// A regular file ("0") whose declared size is its content's length.
  TarBuilder& file(const std::string& name, const std::string& content, mode_t mode = 0644);
  /// A header as given, then `content` padded to a block; the content need
  /// not be as long as `header.size` declares.
  TarBuilder& entry(const TarHeaderSpec& header, const std::string& content = "");
  /// A pax extended header ("x", or "g" for a global one) holding `records`.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char typeFlag = 'x');
  /// A pax header whose record data is given byte for byte.
  TarBuilder& paxRaw(const std::string& data, char typeFlag = 'x');
  /// GNU long name ("L") and long link name ("K") records for the next entry.
  TarBuilder& gnuLongName(const std::string& name);
  TarBuilder& gnuLongLink(const std::string& name);
  /// Bytes appended as they are.
  TarBuilder& raw(const std::string& bytes);

  /// The tar stream, ended by two zero blocks when `endMarker`.
  std::string tar(bool endMarker = true) const;
  /// tar() compressed as one gzip member.
  std::string tarGz(bool endMarker = true) const;
  /// Writes tarGz() to `path` (created or truncated, mode 0644).
  void writeTarGz(const std::string& path) const;

 private:
  std::string bytes_;
};

/// The root files of a release archive, in the order the pipeline expects:
/// "vantrel", "LICENSE", "install.sh", "THIRD_PARTY_NOTICES.md".
std::vector<std::string> releaseArchiveNames();

/// Appends the three small root files that follow "vantrel" in a release
/// archive ("LICENSE", "install.sh", "THIRD_PARTY_NOTICES.md").
TarBuilder& appendReleaseTexts(TarBuilder& tar);

/// A well-formed release archive: the four root files, "vantrel" holding
/// `binary`, the others small texts.
TarBuilder releaseTar(const std::string& binary = "#!/bin/sh\necho vantrel 0.8.1\n");

/// Streams a release archive too large to build in memory to `path`: a
/// "vantrel" member of `binarySize` bytes, produced chunk by chunk by
/// `fill(chunk, offset)` (offset: where the chunk starts in the member),
/// then the other three root files.
void writeLargeReleaseTarGz(const std::string& path, int64_t binarySize,
                            const std::function<void(std::string& chunk, int64_t offset)>& fill, int level = 6);

/// Streams gzip data into a file, for archives too large to build in memory.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(const std::string& path, int level = 6);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  void write(std::string_view data);
  /// Ends the gzip member and closes the file.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::testing
