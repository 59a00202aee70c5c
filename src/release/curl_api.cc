#include "release/curl_api.h"

#include <dlfcn.h>

namespace vantrel {

std::string curlSharedObject = "libcurl.so.4";

namespace {

const CurlApi* loadedApi = nullptr;

// CURLOPT_PROTOCOLS_STR, with which the client restricts every transfer to
// HTTPS, arrived in 7.85.0.
constexpr unsigned int kOldestUsableVersion = 0x075500;

template <class Function>
bool resolve(void* handle, const char* symbol, Function*& target) {
  target = reinterpret_cast<Function*>(dlsym(handle, symbol));
  return target != nullptr;
}

}  // namespace

Result<const CurlApi*> curlApi() {
  if (loadedApi != nullptr) return loadedApi;
  void* handle = dlopen(curlSharedObject.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    return fail(std::string("cannot load libcurl (install the libcurl4 package): ") +
                (text != nullptr ? text : curlSharedObject + ": not found"));
  }
  static CurlApi api;
  const bool complete =
      resolve(handle, "curl_global_init", api.globalInit) && resolve(handle, "curl_easy_init", api.easyInit) &&
      resolve(handle, "curl_easy_cleanup", api.easyCleanup) && resolve(handle, "curl_easy_reset", api.easyReset) &&
      resolve(handle, "curl_easy_setopt", api.easySetopt) && resolve(handle, "curl_easy_getinfo", api.easyGetinfo) &&
      resolve(handle, "curl_easy_strerror", api.easyStrerror) && resolve(handle, "curl_multi_init", api.multiInit) &&
      resolve(handle, "curl_multi_cleanup", api.multiCleanup) &&
      resolve(handle, "curl_multi_add_handle", api.multiAddHandle) &&
      resolve(handle, "curl_multi_remove_handle", api.multiRemoveHandle) &&
      resolve(handle, "curl_multi_perform", api.multiPerform) && resolve(handle, "curl_multi_poll", api.multiPoll) &&
      resolve(handle, "curl_multi_info_read", api.multiInfoRead) &&
      resolve(handle, "curl_multi_strerror", api.multiStrerror) &&
      resolve(handle, "curl_version_info", api.versionInfo) && resolve(handle, "curl_url", api.urlNew) &&
      resolve(handle, "curl_url_cleanup", api.urlCleanup) && resolve(handle, "curl_url_set", api.urlSet) &&
      resolve(handle, "curl_url_get", api.urlGet) && resolve(handle, "curl_free", api.free) &&
      resolve(handle, "curl_slist_append", api.slistAppend) && resolve(handle, "curl_slist_free_all", api.slistFreeAll);
  if (!complete) {
    dlclose(handle);
    return fail("cannot load libcurl (install the libcurl4 package): " + curlSharedObject +
                " lacks the functions the HTTPS client needs");
  }
  const curl_version_info_data* info = api.versionInfo(CURLVERSION_NOW);
  const std::string version = info != nullptr && info->version != nullptr ? info->version : "unknown";
  if (info == nullptr || info->version_num < kOldestUsableVersion) {
    dlclose(handle);
    return fail("cannot use libcurl " + version + ": version 7.85.0 or later is needed");
  }
  if ((info->features & CURL_VERSION_SSL) == 0) {
    dlclose(handle);
    return fail("cannot use libcurl " + version + ": it was built without TLS support");
  }
  // Global initialisation is not thread-safe; the launcher's own code runs
  // on one thread and reaches this point once.
  if (api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(handle);
    return fail("cannot initialise libcurl " + version);
  }
  loadedApi = &api;
  return loadedApi;
}

bool curlLibraryLoaded() { return loadedApi != nullptr; }

}  // namespace vantrel
