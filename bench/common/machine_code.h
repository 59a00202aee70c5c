// Bytes for benchmark releases that compress as a real program does.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform_unix.h"

namespace vantrel::bench {

// Bytes that compress as a real program does: this machine's own ELF files
// (of /usr/bin and /usr/lib, in name order) one after another, as often as
// needed.
class MachineCode {
 public:
  MachineCode() {
    for (const char* root : {"/usr/bin", "/usr/lib"}) {
      std::error_code error;
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, error);
           !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        files_.push_back(it->path().string());
      }
    }
    std::sort(files_.begin(), files_.end());
  }

  void fill(char* out, size_t size) {
    while (size > 0) {
      if (current_.size() == used_) next();
      const size_t take = std::min(size, current_.size() - used_);
      current_.copy(out, take, used_);
      used_ += take;
      out += take;
      size -= take;
    }
  }

 private:
  void next() {
    current_.clear();
    used_ = 0;
    for (size_t tried = 0; current_.empty() && tried < files_.size(); ++tried) {
      const std::string& path = files_[index_++ % files_.size()];
      auto file = vantrel::platformOpen(path, O_RDONLY);
      if (!file) continue;
      auto bytes = file->readAll(64 << 20);
      if (bytes && bytes->size() > 4 &&
          bytes->compare(0, 4,
                         "\x7f"
                         "ELF") == 0)
        current_ = std::move(*bytes);
    }
    if (current_.empty()) {
      std::fprintf(stderr, "bench: no ELF file in /usr/bin or /usr/lib to build a realistic release from\n");
      std::exit(1);
    }
  }

  std::vector<std::string> files_;
  size_t index_ = 0;
  std::string current_;
  size_t used_ = 0;
};

}  // namespace vantrel::bench
