/*
 * Opens the libcurl shared object at run time, fills a table of function pointers from it and
 * hands that table out only after the library has passed every check. The steps run in a fixed
 * order: open, resolve each function, check version and TLS support, initialise. A failure after
 * the open closes the library again and returns an error, and the shared pointer that marks
 * success is set last.
 */
#include "release/curl_api.h"

#include "core/platform_unix.h"

namespace vantrel {

std::string curlSharedObject = "libcurl.so.4";

namespace {

// Null until one attempt has succeeded completely. A failed attempt leaves it null, so the next
// call starts again from opening the library.
const CurlApi* loadedApi = nullptr;

// CURLOPT_PROTOCOLS_STR, with which the client restricts every transfer to
// HTTPS, arrived in 7.85.0.
constexpr unsigned int kOldestUsableVersion = 0x075500;

}  // namespace

Result<const CurlApi*> curlApi() {
  if (loadedApi != nullptr) return loadedApi;
  auto opened = platformOpenLibrary({curlSharedObject.c_str()});
  if (!opened) return fail("cannot load libcurl (install the libcurl4 package): " + opened.error().message());
  void* handle = *opened;
  // Static because callers keep a pointer to it after the return. After a failed attempt it may
  // hold addresses from a closed library, but no caller gets to see them.
  static CurlApi api;
  // The chain stops at the first name that does not resolve and leaves the later entries unfilled,
  // so nothing in the table may be called before `complete` is known to be true.
  const bool complete = platformResolveFunction(handle, "curl_global_init", api.globalInit) &&
                        platformResolveFunction(handle, "curl_easy_init", api.easyInit) &&
                        platformResolveFunction(handle, "curl_easy_cleanup", api.easyCleanup) &&
                        platformResolveFunction(handle, "curl_easy_reset", api.easyReset) &&
                        platformResolveFunction(handle, "curl_easy_setopt", api.easySetopt) &&
                        platformResolveFunction(handle, "curl_easy_getinfo", api.easyGetinfo) &&
                        platformResolveFunction(handle, "curl_easy_strerror", api.easyStrerror) &&
                        platformResolveFunction(handle, "curl_multi_init", api.multiInit) &&
                        platformResolveFunction(handle, "curl_multi_cleanup", api.multiCleanup) &&
                        platformResolveFunction(handle, "curl_multi_add_handle", api.multiAddHandle) &&
                        platformResolveFunction(handle, "curl_multi_remove_handle", api.multiRemoveHandle) &&
                        platformResolveFunction(handle, "curl_multi_perform", api.multiPerform) &&
                        platformResolveFunction(handle, "curl_multi_poll", api.multiPoll) &&
                        platformResolveFunction(handle, "curl_multi_info_read", api.multiInfoRead) &&
                        platformResolveFunction(handle, "curl_multi_strerror", api.multiStrerror) &&
                        platformResolveFunction(handle, "curl_version_info", api.versionInfo) &&
                        platformResolveFunction(handle, "curl_url", api.urlNew) &&
                        platformResolveFunction(handle, "curl_url_cleanup", api.urlCleanup) &&
                        platformResolveFunction(handle, "curl_url_set", api.urlSet) &&
                        platformResolveFunction(handle, "curl_url_get", api.urlGet) &&
                        platformResolveFunction(handle, "curl_free", api.free) &&
                        platformResolveFunction(handle, "curl_slist_append", api.slistAppend) &&
                        platformResolveFunction(handle, "curl_slist_free_all", api.slistFreeAll);
  if (!complete) {
    platformCloseLibrary(handle);
    return fail("cannot load libcurl (install the libcurl4 package): " + curlSharedObject +
                " lacks the functions the HTTPS client needs");
  }
  const curl_version_info_data* info = api.versionInfo(CURLVERSION_NOW);
  // Copied into a string because `info` points into the library's own memory, while the messages
  // below are built after the library has been closed.
  const std::string version = info != nullptr && info->version != nullptr ? info->version : "unknown";
  // The number holds one byte per part: 0x075500 is 7, 0x55 = 85 and 0. So 7.84.0 (0x075400) is
  // refused and 8.0.0 (0x080000) passes.
  if (info == nullptr || info->version_num < kOldestUsableVersion) {
    platformCloseLibrary(handle);
    return fail("cannot use libcurl " + version + ": version 7.85.0 or later is needed");
  }
  if ((info->features & CURL_VERSION_SSL) == 0) {
    platformCloseLibrary(handle);
    return fail("cannot use libcurl " + version + ": it was built without TLS support");
  }
  // Global initialisation is not thread-safe; the launcher's own code runs
  // on one thread and reaches this point once.
  if (api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    platformCloseLibrary(handle);
    return fail("cannot initialise libcurl " + version);
  }
  // From here on the library stays open, since the table's pointers lead into it.
  loadedApi = &api;
  return loadedApi;
}

bool curlLibraryLoaded() { return loadedApi != nullptr; }

}  // namespace vantrel
