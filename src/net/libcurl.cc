/*
 * Opens libcurl at run time and fills a LibCurl table of entry points once per process;
 * LoadLibCurl returns that table, or the same stored error to every caller when the library or a
 * symbol is missing.
 */
#include "net/libcurl.h"

#include "base/dynamic_library.h"

namespace {

struct Loaded {
  LibCurl api{};
  std::string error;
  bool ok = false;
};

Loaded* load() {
  auto* l = new Loaded;  // kept for the life of the process
  // The OpenSSL build of libcurl, the one the program is compiled against.
  void* lib = OpenLibrary("libcurl.so.4", &l->error);
  if (lib == nullptr) return l;
  LibCurl& a = l->api;
  // Resolution stops at the first missing symbol; its error is kept and ok stays false.
  l->ok = ResolveSymbol(lib, "curl_global_init", &a.global_init, &l->error) &&
          ResolveSymbol(lib, "curl_easy_init", &a.easy_init, &l->error) &&
          ResolveSymbol(lib, "curl_easy_setopt", &a.easy_setopt, &l->error) &&
          ResolveSymbol(lib, "curl_easy_getinfo", &a.easy_getinfo, &l->error) &&
          ResolveSymbol(lib, "curl_easy_perform", &a.easy_perform, &l->error) &&
          ResolveSymbol(lib, "curl_easy_strerror", &a.easy_strerror, &l->error) &&
          ResolveSymbol(lib, "curl_easy_cleanup", &a.easy_cleanup, &l->error) &&
          ResolveSymbol(lib, "curl_slist_append", &a.slist_append, &l->error) &&
          ResolveSymbol(lib, "curl_slist_free_all", &a.slist_free_all, &l->error);
  return l;
}

}  // namespace

const LibCurl* LoadLibCurl(std::string* error) {
  // Built once on the first call; a failure is cached, not retried.
  static Loaded* loaded = load();
  if (!loaded->ok) {
    if (error) *error = loaded->error;
    return nullptr;
  }
  return &loaded->api;
}
