// Shared libraries loaded when first needed, so that a start of the program
// that never downloads pays nothing for them.
#pragma once

#include <dlfcn.h>

#include <string>

/// Opens the library by its soname; nullptr with the loader's message in *error.
inline void* OpenLibrary(const char* soname, std::string* error) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    *error = why ? why : soname;
  }
  return lib;
}

/// Looks up one function of the library; false with a message when it is missing.
template <typename Fn>
bool ResolveSymbol(void* lib, const char* name, Fn* out, std::string* error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    *error = std::string("缺少函数 ") + name;
    return false;
  }
  *out = reinterpret_cast<Fn>(sym);
  return true;
}
