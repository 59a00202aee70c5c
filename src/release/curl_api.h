// libcurl, loaded on first use.
//
// Loading libcurl and the libraries it pulls in costs more at process start
// than everything else a warm launch does, and a warm launch never touches
// the network. So the launcher does not link libcurl: the first download
// opens the versioned shared object with dlopen and resolves the few entry
// points below. <curl/curl.h> is used only for its types and constants.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/error.h"

namespace vantrel {

/// The libcurl entry points the HTTPS client uses.
struct CurlApi {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL* easy);
  void (*easyReset)(CURL* easy);
  CURLcode (*easySetopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easyGetinfo)(CURL* easy, CURLINFO info, ...);
  const char* (*easyStrerror)(CURLcode code);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM* multi);
  CURLMcode (*multiAddHandle)(CURLM* multi, CURL* easy);
  CURLMcode (*multiRemoveHandle)(CURLM* multi, CURL* easy);
  CURLMcode (*multiPerform)(CURLM* multi, int* running);
  CURLMcode (*multiPoll)(CURLM* multi, struct curl_waitfd fds[], unsigned int count, int timeoutMs, int* ready);
  CURLMsg* (*multiInfoRead)(CURLM* multi, int* queued);
  const char* (*multiStrerror)(CURLMcode code);
  curl_version_info_data* (*versionInfo)(CURLversion stamp);
  CURLU* (*urlNew)();
  void (*urlCleanup)(CURLU* url);
  CURLUcode (*urlSet)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*urlGet)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*free)(void* pointer);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
};

/// The shared object opened on first use. Tests point it at a missing name to
/// see the failure; nothing else changes it.
extern std::string curlSharedObject;

/// Loads libcurl on the first call and initialises it; later calls return the
/// same table. Fails with "cannot load libcurl (install the libcurl4
/// package): <loader message>" when the library is missing, and with a
/// message naming the version when it cannot do what the client needs
/// (HTTPS through OpenSSL, protocol restriction by name).
[[nodiscard]] Result<const CurlApi*> curlApi();

/// True once libcurl has been loaded into this process.
bool curlLibraryLoaded();

}  // namespace vantrel
