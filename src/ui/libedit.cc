/*
 * Loads the libedit shared library on first request and resolves the eight functions the console
 * input needs into a LibEdit table of function pointers. The Loaded record built by load is never
 * freed. LoadLibEdit keeps it in a function-local static, so the load runs only once and every
 * later call gets the same table or the same error.
 */
#include "ui/libedit.h"

#include "base/dynamic_library.h"

namespace {

struct Loaded {
  LibEdit api{};
  std::string error;
  bool ok = false;
};

Loaded* load() {
  auto* l = new Loaded;  // kept for the life of the process
  void* lib = OpenLibrary("libedit.so.2", &l->error);
  if (lib == nullptr) return l;
  LibEdit& a = l->api;
  // The && chain stops at the first symbol that cannot be resolved, so ok stays false and error
  // holds that symbol's message.
  l->ok = ResolveSymbol(lib, "el_init", &a.el_init, &l->error) &&
          ResolveSymbol(lib, "el_end", &a.el_end, &l->error) &&
          ResolveSymbol(lib, "el_set", &a.el_set, &l->error) &&
          ResolveSymbol(lib, "el_gets", &a.el_gets, &l->error) &&
          ResolveSymbol(lib, "el_wline", &a.el_wline, &l->error) &&
          ResolveSymbol(lib, "history_init", &a.history_init, &l->error) &&
          ResolveSymbol(lib, "history_end", &a.history_end, &l->error) &&
          ResolveSymbol(lib, "history", &a.history, &l->error);
  return l;
}

}  // namespace

const LibEdit* LoadLibEdit(std::string* error) {
  static Loaded* loaded = load();
  if (!loaded->ok) {
    if (error) *error = loaded->error;
    return nullptr;
  }
  return &loaded->api;
}
