/*
 * Plays a local file to a ResponseReader as an HTTP response, stopping at the first error from
 * either side.
 */
#include "release/file_response.h"

#include <vector>

#include "core/platform_unix.h"

namespace vantrel {

Status readFileAsResponse(const std::string& path, ResponseReader& reader) {
  // A FIFO put in the directory is refused instead of waited for.
  auto file = platformOpenRegularFile(path);
  if (!file) return fail(file.error());
  auto status = file->stat();
  if (!status) return fail(status.error());
  ResponseHead head;
  head.status = 200;
  head.declaredLength = status->size();
  // The reader can refuse the declared size here, before any byte is read.
  if (auto accepted = reader.head(head); !accepted) return accepted;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto got = file->read(buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    // End of file: an empty file gets a head but no body call.
    if (*got == 0) return {};
    if (auto taken = reader.body(buffer.data(), *got); !taken) return taken;
  }
}

}  // namespace vantrel
