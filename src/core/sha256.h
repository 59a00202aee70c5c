// SHA-256 from OpenSSL's libcrypto, loaded on first use.
//
// A warm launch never hashes, so the launcher does not map libcrypto at
// process start: the first Sha256 opens the versioned shared object with
// dlopen and later ones reuse it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  /// Creates a hasher; fails with a clear message when libcrypto is missing.
  static Result<Sha256> create();
  Sha256(Sha256&& other) noexcept : context_(other.context_), failed_(other.failed_) { other.context_ = nullptr; }
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  ~Sha256();

  /// Feeds more bytes; a failure of libcrypto is kept for finish().
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  /// The digest of everything fed in, or "SHA-256 computation failed" when
  /// libcrypto failed at any step; the hasher is spent afterwards.
  Result<Digest> finish();

 private:
  explicit Sha256(void* context) : context_(context) {}
  void* context_;
  bool failed_ = false;
};

/// Digest of a whole string (tests and small inputs).
Result<Digest> sha256Of(std::string_view data);

/// SHA-256 of the whole file at `path`, streamed; the open and read errors
/// are returned unchanged.
[[nodiscard]] Result<Digest> fileSHA256(const std::string& path);

}  // namespace vantrel
