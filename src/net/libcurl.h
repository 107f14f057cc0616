// LibCurl: the libcurl entry points, loaded on the first request so that a
// start of the program that makes no request pays nothing for libcurl and
// the many libraries it pulls in.
#pragma once

#include <curl/curl.h>

#include <string>

/// The few libcurl functions the HTTPS client uses.
struct LibCurl {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  void (*easy_cleanup)(CURL* handle);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

/// Loads libcurl once (thread-safe); nullptr when it cannot be loaded, with
/// the loader's message in *error.
const LibCurl* LoadLibCurl(std::string* error);
