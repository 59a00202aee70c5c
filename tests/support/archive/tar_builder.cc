/*
 * Assembles tar streams in memory and compresses them with zlib, either in one call or streamed
 * into a file. The TarBuilder methods that add members go through entry(), which appends a header
 * block, the content and its padding to one growing string; tar() and tarGz() read that string
 * without changing it. Archives too large for memory bypass that string for their big member and
 * go through GzipFileWriter, which needs finish() as its last call. Builder failures surface as
 * exceptions from failBuilder().
 */
#include "support/archive/tar_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/platform_unix.h"

namespace vantrel::testing {

namespace {

constexpr size_t kBlock = 512;

// A value longer than the field is cut at `length` with no NUL added, so a 100-byte name fills its
// field completely. A shorter one leaves the block's zero bytes behind it as terminator.
void putField(std::string& block, size_t offset, size_t length, std::string_view value) {
  std::memcpy(block.data() + offset, value.data(), std::min(length, value.size()));
}

// Octal digits filling `length` - 1 bytes, then a NUL.
std::string octalField(uint64_t value, size_t length) {
  std::string text(length - 1, '0');
  // Fills from the right, three bits per digit: 0644 in 8 bytes gives "0000644" and the NUL.
  // Digits that do not fit are dropped, so a 12-byte field holds values below 8 GiB.
  for (size_t i = length - 1; i-- > 0 && value != 0; value >>= 3) text[i] = static_cast<char>('0' + (value & 7));
  return text + '\0';
}

std::string base256Field(int64_t value) {
  // Big-endian two's complement in twelve bytes: the last eight hold the value and the first four
  // only extend its sign. The top bit of the first byte marks the form; a negative value already
  // has it through the 0xff fill, others get 0x80. So 1 becomes 80, ten zero bytes, 01, and -1
  // becomes twelve ff bytes.
  std::string field(12, value < 0 ? '\xff' : '\0');
  auto bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < 8; ++i) field[11 - i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  if (value >= 0) field[0] = '\x80';
  return field;
}

[[noreturn]] void failBuilder(const std::string& what) { throw std::runtime_error("tar builder: " + what); }

}  // namespace

std::string tarHeaderBlock(const TarHeaderSpec& header) {
  std::string block(kBlock, '\0');
  putField(block, 0, 100, header.name);
  putField(block, 100, 8, octalField(header.mode, 8));
  putField(block, 108, 8, octalField(0, 8));  // uid
  putField(block, 116, 8, octalField(0, 8));  // gid
  // The raw field wins over both encoded forms. A negative size takes base-256 even when not asked
  // for, since octal digits have no sign.
  if (!header.sizeField.empty()) {
    putField(block, 124, 12, header.sizeField);
  } else if (header.base256Size || header.size < 0) {
    putField(block, 124, 12, base256Field(header.size));
  } else {
    putField(block, 124, 12, octalField(static_cast<uint64_t>(header.size), 12));
  }
  putField(block, 136, 12, octalField(1700000000, 12));  // mtime
  block[156] = header.typeFlag;
  putField(block, 157, 100, header.linkName);
  putField(block, 257, 8, header.magic);
  putField(block, 265, 32, "root");
  putField(block, 297, 32, "root");
  putField(block, 345, 155, header.prefix);

  // The checksum is defined over the block with its own field read as eight spaces, so this must
  // come after every other field is written and before the sum.
  std::memset(block.data() + 148, ' ', 8);
  int64_t sum = 0;
  // Bytes are added as unsigned, since plain char may be signed and a byte such as 0x80 would then
  // lower the sum.
  for (const char c : block) sum += static_cast<unsigned char>(c);
  sum += header.checksumDelta;
  char checksum[8];
  // A block's own sum is at most 512 * 255 = 130560, well inside six octal digits. The mask
  // matters only when checksumDelta pushes it below zero or past 0777777, and keeps the text
  // within the buffer.
  std::snprintf(checksum, sizeof checksum, "%06o", static_cast<unsigned>(sum & 0777777));
  std::memcpy(block.data() + 148, checksum, 7);  // six digits, NUL, and the space left in place
  return block;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits: grow it until it is stable.
  const size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  // For "path" and "a" the body is 8, and 9 is stable at once: "9 path=a\n". With "ab" the body is
  // 9, the first guess 10 has two digits, and the length settles at 11.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// The outer remainder turns a full block of padding into none: 513 gives 511 bytes, while 0 and
// 512 give an empty string.
std::string tarPadding(size_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

std::string gzipCompress(std::string_view data, int level) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    failBuilder("deflateInit2 failed");
  }
  // deflateBound() depends on the level and wrapper, so it is asked after the init. With that much
  // room a single Z_FINISH call can complete the stream, and anything but Z_STREAM_END is an
  // error.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) failBuilder("deflate failed");
  out.resize(stream.total_out);
  return out;
}

TarBuilder& TarBuilder::file(const std::string& name, const std::string& content, mode_t mode) {
  return entry({.name = name, .typeFlag = '0', .size = static_cast<int64_t>(content.size()), .mode = mode}, content);
}

TarBuilder& TarBuilder::entry(const TarHeaderSpec& header, const std::string& content) {
  bytes_ += tarHeaderBlock(header);
  bytes_ += content;
  // Padding follows the real content, not header.size, so the next header starts on a block
  // boundary of the stream even when the declared size is wrong.
  bytes_ += tarPadding(content.size());
  return *this;
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char typeFlag) {
  std::string data;
  for (const auto& [key, value] : records) data += paxRecord(key, value);
  return paxRaw(data, typeFlag);
}

TarBuilder& TarBuilder::paxRaw(const std::string& data, char typeFlag) {
  const char* name = typeFlag == 'g' ? "pax_global_header" : "PaxHeaders/entry";
  return entry({.name = name, .typeFlag = typeFlag, .size = static_cast<int64_t>(data.size())}, data);
}

TarBuilder& TarBuilder::gnuLongName(const std::string& name) {
  // The terminating NUL is part of the record and counted in its size: a name of 120 characters
  // declares 121 bytes.
  const std::string data = name + '\0';
  return entry({.name = "././@LongLink",
                .typeFlag = 'L',
                .size = static_cast<int64_t>(data.size()),
                .magic = std::string("ustar  \0", 8)},
               data);
}

TarBuilder& TarBuilder::gnuLongLink(const std::string& name) {
  const std::string data = name + '\0';
  return entry({.name = "././@LongLink",
                .typeFlag = 'K',
                .size = static_cast<int64_t>(data.size()),
                .magic = std::string("ustar  \0", 8)},
               data);
}

TarBuilder& TarBuilder::raw(const std::string& bytes) {
  // No padding is added, so bytes whose length is not a multiple of 512 shift every later header
  // off its block boundary.
  bytes_ += bytes;
  return *this;
}

std::string TarBuilder::tar(bool endMarker) const {
  if (!endMarker) return bytes_;
  return bytes_ + std::string(2 * kBlock, '\0');
}

std::string TarBuilder::tarGz(bool endMarker) const { return gzipCompress(tar(endMarker)); }

void TarBuilder::writeTarGz(const std::string& path) const {
  GzipFileWriter writer(path);
  writer.write(tar());
  writer.finish();
}

std::vector<std::string> releaseArchiveNames() {
  return {"vantrel", "LICENSE", "install.sh", "THIRD_PARTY_NOTICES.md"};
}

TarBuilder& appendReleaseTexts(TarBuilder& tar) {
  return tar.file("LICENSE", "Permission is hereby granted, free of charge.\n")
      .file("install.sh", "#!/bin/sh\nexit 0\n", 0755)
      .file("THIRD_PARTY_NOTICES.md", "# Third-party notices\n\nNone.\n");
}

TarBuilder releaseTar(const std::string& binary) {
  TarBuilder tar;
  tar.file("vantrel", binary, 0755);
  appendReleaseTexts(tar);
  return tar;
}

void writeLargeReleaseTarGz(const std::string& path, int64_t binarySize,
                            const std::function<void(std::string& chunk, int64_t offset)>& fill, int level) {
  GzipFileWriter out(path, level);
  out.write(tarHeaderBlock({.name = "vantrel", .size = binarySize, .mode = 0755}));
  std::string chunk;
  for (int64_t offset = 0; offset < binarySize;) {
    // The last chunk is the shorter rest: 2.5 MiB comes as 1 MiB, 1 MiB and 512 KiB. The offset
    // advances by the size `fill` leaves, so `fill` must not empty the chunk or grow it past the
    // bytes declared in the header.
    chunk.assign(static_cast<size_t>(std::min<int64_t>(binarySize - offset, 1 << 20)), '\0');
    fill(chunk, offset);
    out.write(chunk);
    offset += static_cast<int64_t>(chunk.size());
  }
  out.write(tarPadding(static_cast<size_t>(binarySize)));
  // The small files are built separately, and their tar() also supplies the end marker for the
  // whole archive.
  TarBuilder rest;
  appendReleaseTexts(rest);
  out.write(rest.tar());
  out.finish();
}

struct GzipFileWriter::State {
  File file;
  z_stream stream{};
  // True while the zlib state still has to be released by deflateEnd().
  bool open = false;
  std::string buffer = std::string(256 * 1024, '\0');

  void drain(int flush) {
    // A completely filled buffer may mean that more output is pending, so deflate runs again until
    // it leaves room. If nothing was pending, that extra call may report Z_BUF_ERROR, which is
    // harmless; only Z_STREAM_ERROR counts as failure.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int code = deflate(&stream, flush);
      if (code == Z_STREAM_ERROR) failBuilder("deflate failed");
      const size_t produced = buffer.size() - stream.avail_out;
      if (auto written = file.writeAll(buffer.data(), produced); !written) failBuilder(written.error().message());
    } while (stream.avail_out == 0);
  }
};

GzipFileWriter::GzipFileWriter(const std::string& path, int level) : state_(std::make_unique<State>()) {
  auto file = platformOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) failBuilder(file.error().message());
  state_->file = std::move(*file);
  if (deflateInit2(&state_->stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    failBuilder("deflateInit2 failed");
  }
  state_->open = true;
}

GzipFileWriter::~GzipFileWriter() {
  // Covers a writer dropped before finish(), for instance by an exception. It only frees memory:
  // the gzip trailer is not written, so the file stays incomplete.
  if (state_->open) deflateEnd(&state_->stream);
}

void GzipFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    // zlib counts input in a 32-bit field, so long data goes in pieces of at most 1 GiB. drain()
    // returns only once deflate has output room left, which means the piece is consumed and can be
    // dropped.
    const size_t chunk = std::min<size_t>(data.size(), 1u << 30);
    state_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    state_->stream.avail_in = static_cast<uInt>(chunk);
    state_->drain(Z_NO_FLUSH);
    data.remove_prefix(chunk);
  }
}

void GzipFileWriter::finish() {
  state_->stream.avail_in = 0;
  state_->drain(Z_FINISH);
  deflateEnd(&state_->stream);
  // Cleared before the close, so that a failing close does not make the destructor end the stream
  // twice.
  state_->open = false;
  if (auto closed = state_->file.close(); !closed) failBuilder(closed.error().message());
}

}  // namespace vantrel::testing
