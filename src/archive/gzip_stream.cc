#include "archive/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "core/interrupt_unix.h"

#if VANTREL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace vantrel {

std::string isalSharedObject = "libisal.so.2";

namespace {

constexpr size_t kInputBufferSize = 128 * 1024;
// Where zlib decodes again what ISA-L already handed out, when the caller's
// buffer has less room left.
constexpr size_t kReplayScratchSize = 16 * 1024;

Error zlibError(const z_stream& stream, int code) {
  return Error(std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : zError(code)));
}

Error truncatedStream() { return Error("gzip: unexpected EOF"); }

#if VANTREL_HAVE_ISAL

// The ISA-L entry points the reader uses.
struct IsalApi {
  void (*init)(inflate_state* state);
  void (*reset)(inflate_state* state);
  int (*run)(inflate_state* state);
};

const IsalApi* loadedIsal = nullptr;

Result<const IsalApi*> isalApi() {
  if (loadedIsal != nullptr) return loadedIsal;
  auto opened = platformOpenLibrary({isalSharedObject.c_str()});
  if (!opened) return fail("cannot load ISA-L (install the libisal2 package): " + opened.error().message());
  void* handle = *opened;
  static IsalApi api;
  if (!platformResolveFunction(handle, "isal_inflate_init", api.init) ||
      !platformResolveFunction(handle, "isal_inflate_reset", api.reset) ||
      !platformResolveFunction(handle, "isal_inflate", api.run)) {
    platformCloseLibrary(handle);
    return fail("cannot load ISA-L (install the libisal2 package): " + isalSharedObject +
                " lacks the inflate functions");
  }
  loadedIsal = &api;
  return loadedIsal;
}

#else

struct inflate_state {};
struct IsalApi {};

Result<const IsalApi*> isalApi() { return fail("cannot load ISA-L: this launcher was built without it"); }

#endif

}  // namespace

bool isalInflateAvailable() { return isalApi().has_value(); }

struct GzipReader::State {
  enum class Phase { header, body, betweenMembers, finished };

  // zlib reads every header, and the deflate data too unless ISA-L does.
  z_stream stream{};
  gz_header header{};
  bool initialised = false;
  const IsalApi* isal = nullptr;
  std::unique_ptr<inflate_state> isalState;  // set while ISA-L decodes the deflate data

  Phase phase = Phase::header;
  std::unique_ptr<unsigned char[]> input = std::make_unique<unsigned char[]>(kInputBufferSize);
  unsigned char* next = nullptr;  // the input not consumed yet
  size_t avail = 0;
  int64_t inputEnd = 0;  // the file offset just past the buffered input
  bool inputEnded = false;

  int64_t memberStart = 0;       // the file offset of the current member's header
  uint64_t memberDelivered = 0;  // bytes of the current member returned by earlier calls
  std::optional<Error> failure;  // once set, every later read fails with it
  bool handedOver = false;
};

class GzipReader::FileInput final : public CompressedInput {
 public:
  explicit FileInput(File& file) : file_(file) {}
  Result<size_t> read(void* buffer, size_t size) override { return file_.read(buffer, size); }
  Status rewind(int64_t offset) override {
    if (auto sought = file_.seek(static_cast<off_t>(offset), SEEK_SET); !sought) return fail(sought.error());
    return {};
  }

 private:
  File& file_;
};

GzipReader::GzipReader(CompressedInput& input) : input_(input), state_(std::make_unique<State>()) {}

GzipReader::~GzipReader() {
  if (state_->initialised) inflateEnd(&state_->stream);
}

Status GzipReader::fill() {
  // Both passes of an extraction read through here, a block at a time: an
  // interrupt ends them within one block.
  if (interruptSignal() != 0) return fail(interruptedError());
  State& state = *state_;
  auto got = input_.read(state.input.get(), kInputBufferSize);
  if (!got) return fail(got.error());
  state.next = state.input.get();
  state.avail = *got;
  state.inputEnd += static_cast<int64_t>(*got);
  if (*got == 0) state.inputEnded = true;
  return {};
}

Status GzipReader::startMember() {
  State& state = *state_;
  if (const int reset = inflateReset(&state.stream); reset != Z_OK) return fail(zlibError(state.stream, reset));
  // A reset forgets the header record; without it zlib would not say where
  // the header ends.
  if (const int got = inflateGetHeader(&state.stream, &state.header); got != Z_OK) {
    return fail(zlibError(state.stream, got));
  }
  state.memberStart = state.inputEnd - static_cast<int64_t>(state.avail);
  state.memberDelivered = 0;
  state.phase = State::Phase::header;
  return {};
}

Status GzipReader::decodeHeader() {
  State& state = *state_;
  z_stream& stream = state.stream;
  // Z_BLOCK stops right after the header, before the first deflate block,
  // with nothing of the block taken from the input: from there either
  // inflater can go on.
  unsigned char none = 0;
  while (state.header.done == 0) {
    if (state.avail == 0) {
      if (auto filled = fill(); !filled) return filled;
      if (state.inputEnded) return fail(truncatedStream());
    }
    stream.next_in = state.next;
    stream.avail_in = static_cast<uInt>(state.avail);
    stream.next_out = &none;
    stream.avail_out = 0;
    const int code = inflate(&stream, Z_BLOCK);
    state.next = stream.next_in;
    state.avail = stream.avail_in;
    if (code != Z_OK && code != Z_BUF_ERROR) return fail(zlibError(stream, code));
    if (code == Z_BUF_ERROR && state.avail != 0) return fail(zlibError(stream, code));
  }
  state.phase = State::Phase::body;
#if VANTREL_HAVE_ISAL
  if (state.isalState) {
    state.isal->reset(state.isalState.get());
    // The deflate data and then the trailer, whose CRC-32 and length ISA-L
    // checks.
    state.isalState->crc_flag = ISAL_GZIP_NO_HDR_VER;
    state.isalState->hist_bits = 0;
  }
#endif
  return {};
}

Status GzipReader::inflateWithZlib(unsigned char* out, size_t room, size_t& produced) {
  State& state = *state_;
  z_stream& stream = state.stream;
  while (produced < room) {
    if (state.avail == 0) {
      if (auto filled = fill(); !filled) return filled;
      if (state.inputEnded) return fail(truncatedStream());
    }
    stream.next_in = state.next;
    stream.avail_in = static_cast<uInt>(state.avail);
    stream.next_out = out + produced;
    stream.avail_out = static_cast<uInt>(room - produced);
    const int code = inflate(&stream, Z_NO_FLUSH);
    state.next = stream.next_in;
    state.avail = stream.avail_in;
    produced = room - stream.avail_out;
    if (code == Z_STREAM_END) {
      state.phase = State::Phase::betweenMembers;
      return {};
    }
    if (code == Z_OK) continue;
    // Z_BUF_ERROR only means "no progress without more input"; with input
    // left it would mean no progress at all, which must not loop.
    if (code == Z_BUF_ERROR && state.avail == 0) continue;
    return fail(zlibError(stream, code));
  }
  return {};
}

#if VANTREL_HAVE_ISAL

Status GzipReader::inflateWithIsal(unsigned char* out, size_t room, size_t& produced, bool& failed) {
  State& state = *state_;
  inflate_state& isal = *state.isalState;
  while (produced < room) {
    if (state.avail == 0) {
      if (auto filled = fill(); !filled) return filled;
      if (state.inputEnded) {
        failed = true;
        return {};
      }
    }
    isal.next_in = state.next;
    isal.avail_in = static_cast<uint32_t>(state.avail);
    isal.next_out = out + produced;
    isal.avail_out = static_cast<uint32_t>(room - produced);
    const int code = state.isal->run(&isal);
    const bool progressed = isal.avail_in != state.avail || isal.avail_out != room - produced;
    state.next = isal.next_in;
    state.avail = isal.avail_in;
    produced = room - isal.avail_out;
    if (code != ISAL_DECOMP_OK || (!progressed && state.avail != 0)) {
      failed = true;
      return {};
    }
    if (isal.block_state == ISAL_BLOCK_FINISH) {
      state.phase = State::Phase::betweenMembers;
      return {};
    }
  }
  return {};
}

#else

Status GzipReader::inflateWithIsal(unsigned char*, size_t, size_t&, bool& failed) {
  failed = true;
  return {};
}

#endif

Status GzipReader::handOverToZlib(unsigned char* scratch, size_t scratchSize) {
  State& state = *state_;
  // zlib decodes the member again from its header and gives what it makes
  // of it, bytes and error alike; the bytes ISA-L already handed out are
  // decoded once more and dropped. From here on zlib decodes everything.
  const uint64_t delivered = state.memberDelivered;
  state.isalState.reset();
  state.handedOver = true;
  if (auto rewound = input_.rewind(state.memberStart); !rewound) return rewound;
  state.inputEnd = state.memberStart;
  state.avail = 0;
  state.inputEnded = false;
  if (auto started = startMember(); !started) return started;
  if (auto decoded = decodeHeader(); !decoded) return decoded;
  unsigned char local[kReplayScratchSize];
  if (scratchSize < sizeof local) {
    scratch = local;
    scratchSize = sizeof local;
  }
  for (uint64_t left = delivered; left > 0 && state.phase == State::Phase::body;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, scratchSize));
    size_t produced = 0;
    if (auto replayed = inflateWithZlib(scratch, chunk, produced); !replayed) return replayed;
    left -= produced;
  }
  state.memberDelivered = delivered;
  return {};
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(File& file, GzipInflater inflater) {
  auto input = std::make_unique<FileInput>(file);
  auto reader = open(*input, inflater);
  if (reader) (*reader)->ownInput_ = std::move(input);
  return reader;
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(CompressedInput& input, GzipInflater inflater) {
  std::unique_ptr<GzipReader> reader(new GzipReader(input));
  State& state = *reader->state_;
  if (inflater != GzipInflater::zlib) {
    auto api = isalApi();
    if (!api && inflater == GzipInflater::isal) return fail(api.error());
#if VANTREL_HAVE_ISAL
    if (api) {
      state.isal = *api;
      state.isalState = std::make_unique<inflate_state>();
      state.isal->init(state.isalState.get());
    }
#endif
  }
  // 16 + MAX_WBITS: a gzip wrapper only; zlib or raw deflate data is refused.
  const int init = inflateInit2(&state.stream, 16 + MAX_WBITS);
  if (init != Z_OK) return fail(zlibError(state.stream, init));
  state.initialised = true;
  if (auto started = reader->startMember(); !started) return fail(started.error());
  // The first member's header is decoded now, so that a file that is not
  // gzip is refused before any tar header is looked at.
  if (auto decoded = reader->decodeHeader(); !decoded) return fail(decoded.error());
  return reader;
}

Status GzipReader::decodeInto(unsigned char* out, size_t size, size_t& produced) {
  State& state = *state_;
  size_t memberBegin = 0;  // where the current member's bytes begin in `out`
  const auto delivered = [&] { state.memberDelivered += produced - memberBegin; };
  while (produced < size && state.phase != State::Phase::finished) {
    Status step;
    if (state.phase == State::Phase::betweenMembers) {
      if (state.avail == 0) {
        step = fill();
        if (step && state.inputEnded) {
          state.phase = State::Phase::finished;
          break;
        }
      }
      // Another gzip member follows the one that just ended: it continues
      // the same stream.
      if (step && state.avail != 0) {
        step = startMember();
        memberBegin = produced;
      }
    } else if (state.phase == State::Phase::header) {
      step = decodeHeader();
    } else if (!state.isalState) {
      step = inflateWithZlib(out, size, produced);
    } else {
      bool failed = false;
      step = inflateWithIsal(out, size, produced, failed);
      if (step && failed) {
        produced = memberBegin;
        step = handOverToZlib(out + produced, size - produced);
      }
    }
    if (!step) {
      delivered();
      return step;
    }
  }
  delivered();
  return {};
}

GzipInflater GzipReader::decoding() const { return state_->isalState ? GzipInflater::isal : GzipInflater::zlib; }

bool GzipReader::handedOverToZlib() const { return state_->handedOver; }

Result<size_t> GzipReader::read(void* buffer, size_t size) {
  State& state = *state_;
  if (state.failure) return fail(*state.failure);
  size_t produced = 0;
  if (auto decoded = decodeInto(static_cast<unsigned char*>(buffer), std::min<size_t>(size, 1u << 30), produced);
      !decoded) {
    // The bytes before the error go out first and the error with the next
    // call: a reader then hands out everything zlib can decode before it,
    // whatever the sizes of the reads and whichever inflater decoded.
    state.failure = decoded.error();
    if (produced == 0) return fail(decoded.error());
  }
  return produced;
}

}  // namespace vantrel
