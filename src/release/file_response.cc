#include "release/file_response.h"

#include <fcntl.h>

#include <vector>

#include "core/platform_unix.h"

namespace vantrel {

Status readFileAsResponse(const std::string& path, ResponseReader& reader) {
  // Opened without blocking: a FIFO put in the directory is refused below
  // instead of waiting for a writer that never comes.
  auto file = platformOpen(path, O_RDONLY | O_NONBLOCK);
  if (!file) return fail(file.error());
  auto status = file->stat();
  if (!status) return fail(status.error());
  if (!status->isRegular()) return fail(path + " is not a regular file");
  ResponseHead head;
  head.status = 200;
  head.declaredLength = status->size();
  if (auto accepted = reader.head(head); !accepted) return accepted;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto got = file->read(buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) return {};
    if (auto taken = reader.body(buffer.data(), *got); !taken) return taken;
  }
}

}  // namespace vantrel
