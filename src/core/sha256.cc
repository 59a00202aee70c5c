/*
 * Computes SHA-256 digests of strings and files through libcrypto's EVP functions, looked up at
 * run time. The first hasher created loads the library and fills one function table, which every
 * later hasher in the process shares. Each hasher owns one EVP context: create() sets it up,
 * update() feeds it, finish() takes the digest once, and the destructor frees it.
 */
#include "core/sha256.h"

#include <fcntl.h>

#include <vector>

#include "core/platform_unix.h"

namespace vantrel {
namespace {

// The few EVP entry points we use, resolved from libcrypto at run time.
struct CryptoApi {
  void* (*mdCtxNew)();
  void (*mdCtxFree)(void*);
  const void* (*sha256)();
  int (*digestInit)(void*, const void*, void*);
  int (*digestUpdate)(void*, const void*, size_t);
  int (*digestFinal)(void*, unsigned char*, unsigned int*);
};

// Null until all six functions are resolved; once set it is never cleared and the library stays
// open, so a live hasher can call through it unchecked.
const CryptoApi* loadedApi = nullptr;

// A file is hashed in pieces of this size, so that memory stays the same
// whatever the file's size.
constexpr size_t kFileReadSize = 64 * 1024;

Result<const CryptoApi*> cryptoApi() {
  if (loadedApi != nullptr) return loadedApi;
  auto opened = platformOpenLibrary({"libcrypto.so.3", "libcrypto.so"});
  if (!opened) {
    return fail("cannot load OpenSSL libcrypto for SHA-256 (install the libssl3 package): " + opened.error().message());
  }
  void* handle = *opened;
  static CryptoApi api;
  if (!platformResolveFunction(handle, "EVP_MD_CTX_new", api.mdCtxNew) ||
      !platformResolveFunction(handle, "EVP_MD_CTX_free", api.mdCtxFree) ||
      !platformResolveFunction(handle, "EVP_sha256", api.sha256) ||
      !platformResolveFunction(handle, "EVP_DigestInit_ex", api.digestInit) ||
      !platformResolveFunction(handle, "EVP_DigestUpdate", api.digestUpdate) ||
      !platformResolveFunction(handle, "EVP_DigestFinal_ex", api.digestFinal)) {
    // Some table entries may already point into this library, but loadedApi is still null, so
    // nothing calls them and the next call starts over.
    platformCloseLibrary(handle);
    return fail("cannot load OpenSSL libcrypto for SHA-256: missing EVP digest functions");
  }
  loadedApi = &api;
  return loadedApi;
}

}  // namespace

Result<Sha256> Sha256::create() {
  auto api = cryptoApi();
  if (!api) return fail(api.error());
  void* context = (*api)->mdCtxNew();
  if (context == nullptr || (*api)->digestInit(context, (*api)->sha256(), nullptr) != 1) {
    // No Sha256 owns the context yet, so no destructor would free it.
    if (context != nullptr) (*api)->mdCtxFree(context);
    return fail("cannot initialise SHA-256");
  }
  return Sha256(context);
}

Sha256::~Sha256() {
  // A moved-from hasher has a null context and frees nothing.
  if (context_ != nullptr) loadedApi->mdCtxFree(context_);
}

void Sha256::update(const void* data, size_t size) {
  // Failure is sticky: later successful updates do not clear it.
  if (size > 0 && loadedApi->digestUpdate(context_, data, size) != 1) failed_ = true;
}

Result<Digest> Sha256::finish() {
  // A digest left unfinished must never pass for one: two files whose
  // hashing failed would otherwise compare equal.
  Digest digest{};
  unsigned int length = 0;
  if (loadedApi->digestFinal(context_, digest.data(), &length) != 1 || length != digest.size()) failed_ = true;
  if (failed_) return fail("SHA-256 computation failed");
  return digest;
}

Result<Digest> sha256Of(std::string_view data) {
  auto hasher = Sha256::create();
  if (!hasher) return fail(hasher.error());
  hasher->update(data);
  return hasher->finish();
}

Result<Digest> fileSHA256(const std::string& path) {
  // Opened before the hasher is created, so a missing file reports its open error without loading
  // libcrypto.
  auto file = platformOpen(path, O_RDONLY);
  if (!file) return fail(file.error());
  auto hasher = Sha256::create();
  if (!hasher) return fail(hasher.error());
  std::vector<char> buffer(kFileReadSize);
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // A read may return less than the buffer holds; only those bytes are hashed.
    hasher->update(buffer.data(), *n);
  }
  return hasher->finish();
}

}  // namespace vantrel
