// Feeds arbitrary bytes to the tar reader as a tar stream: every input must
// end in entries, the end of the archive or an error, never a crash, a hang
// or content that disagrees with the declared size.
#include <cstdint>
#include <cstring>
#include <string>

#include "archive/tar_reader.h"

namespace {

// Hands out the input in reads of a size chosen by the input, so that short
// reads of a decompressor are covered too.
class ChunkedSource final : public vantrel::ArchiveByteSource {
 public:
  ChunkedSource(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  vantrel::Result<size_t> read(void* buffer, size_t size) override {
    size_t n = size < chunk_ ? size : chunk_;
    if (n > size_ - offset_) n = size_ - offset_;
    std::memcpy(buffer, data_ + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t chunk = (control & 0x0f) != 0 ? (control & 0x0f) * 61 : 1 << 16;
  ChunkedSource source(data + 1, size - 1, chunk);
  vantrel::TarReader reader(source);
  char buffer[700];
  for (unsigned entries = 0;; ++entries) {
    auto entry = reader.next();
    if (!entry || !entry->has_value()) break;
    // Read all of the content, a little of it, or none, and let next() skip
    // the rest.
    const unsigned mode = ((control >> 4) + entries) % 3;
    if (mode == 2) continue;
    const int64_t declared = (*entry)->size < 0 ? 0 : (*entry)->size;
    int64_t got = 0;
    for (;;) {
      auto n = reader.read(buffer, sizeof buffer);
      if (!n) break;
      if (*n == 0) {
        if (got != declared) __builtin_trap();  // a clean end must come exactly at the declared size
        break;
      }
      got += static_cast<int64_t>(*n);
      if (got > declared) __builtin_trap();
      if (mode == 1 && got >= 1000) break;
    }
  }
  return 0;
}
