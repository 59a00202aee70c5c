#include "archive/gzip_stream.h"

#include <zlib.h>

#include "core/interrupt_unix.h"

namespace vantrel {

namespace {

constexpr size_t kInputBufferSize = 128 * 1024;

Error zlibError(const z_stream& stream, int code) {
  return Error(std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : zError(code)));
}

Error truncatedStream() { return Error("gzip: unexpected EOF"); }

}  // namespace

struct GzipReader::State {
  z_stream stream{};
  gz_header header{};
  bool initialised = false;
  bool inMember = true;  // inside a gzip member: its end has not been decoded yet
  bool inputEnded = false;
  bool finished = false;
  std::unique_ptr<unsigned char[]> input = std::make_unique<unsigned char[]>(kInputBufferSize);
};

GzipReader::GzipReader(File& file) : file_(file), state_(std::make_unique<State>()) {}

GzipReader::~GzipReader() {
  if (state_->initialised) inflateEnd(&state_->stream);
}

Status GzipReader::fill() {
  // Both passes of an extraction read through here, a block at a time: an
  // interrupt ends them within one block.
  if (interruptSignal() != 0) return fail(interruptedError());
  auto got = file_.read(state_->input.get(), kInputBufferSize);
  if (!got) return fail(got.error());
  state_->stream.next_in = state_->input.get();
  state_->stream.avail_in = static_cast<uInt>(*got);
  if (*got == 0) state_->inputEnded = true;
  return {};
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(File& file) {
  std::unique_ptr<GzipReader> reader(new GzipReader(file));
  State& state = *reader->state_;
  // 16 + MAX_WBITS: a gzip wrapper only; zlib or raw deflate data is refused.
  const int init = inflateInit2(&state.stream, 16 + MAX_WBITS);
  if (init != Z_OK) return fail(zlibError(state.stream, init));
  state.initialised = true;
  if (const int got = inflateGetHeader(&state.stream, &state.header); got != Z_OK) {
    return fail(zlibError(state.stream, got));
  }

  // Decode the first member's header without producing output, so that a
  // file that is not gzip is refused before any tar header is looked at.
  unsigned char none = 0;
  while (state.header.done == 0) {
    if (state.stream.avail_in == 0) {
      if (auto filled = reader->fill(); !filled) return fail(filled.error());
      if (state.inputEnded) return fail(truncatedStream());
    }
    state.stream.next_out = &none;
    state.stream.avail_out = 0;
    const int code = inflate(&state.stream, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      state.inMember = false;
      break;
    }
    if (code != Z_OK && code != Z_BUF_ERROR) return fail(zlibError(state.stream, code));
    if (code == Z_BUF_ERROR && state.stream.avail_in != 0) return fail(zlibError(state.stream, code));
  }
  return reader;
}

Result<size_t> GzipReader::read(void* buffer, size_t size) {
  State& state = *state_;
  if (size == 0 || state.finished) return 0;
  z_stream& stream = state.stream;
  const uInt want = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
  stream.next_out = static_cast<unsigned char*>(buffer);
  stream.avail_out = want;
  while (stream.avail_out == want) {
    if (stream.avail_in == 0) {
      if (auto filled = fill(); !filled) return fail(filled.error());
      if (state.inputEnded) {
        if (state.inMember) return fail(truncatedStream());
        state.finished = true;
        break;
      }
    }
    if (!state.inMember) {
      // Another gzip member follows the one that just ended: it continues
      // the same stream.
      if (const int reset = inflateReset(&stream); reset != Z_OK) return fail(zlibError(stream, reset));
      state.inMember = true;
    }
    const int code = inflate(&stream, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      state.inMember = false;
      continue;
    }
    if (code == Z_OK) continue;
    // Z_BUF_ERROR only means "no progress without more input"; with input
    // left it would mean no progress at all, which must not loop.
    if (code == Z_BUF_ERROR && stream.avail_in == 0) continue;
    return fail(zlibError(stream, code));
  }
  return static_cast<size_t>(want - stream.avail_out);
}

}  // namespace vantrel
