/*
 * Loads libcrypto at run time and resolves the digest and HMAC functions into a LibCrypto table
 * once per process. HmacSha256 computes through that table, and LoadLibCrypto hands each caller
 * either the same table or the same stored error.
 */
#include "net/libcrypto.h"

#include <openssl/opensslv.h>

#include "base/dynamic_library.h"

namespace {

struct Loaded {
  LibCrypto api{};
  std::string error;
  bool ok = false;
};

// Two levels so OPENSSL_VERSION_MAJOR expands before # makes it text; with major 3 the name is
// "libcrypto.so.3".
#define HESTREL_STR2(x) #x
#define HESTREL_STR(x) HESTREL_STR2(x)

Loaded* load() {
  auto* l = new Loaded;  // kept for the life of the process
  void* lib = OpenLibrary("libcrypto.so." HESTREL_STR(OPENSSL_VERSION_MAJOR), &l->error);
  if (lib == nullptr) return l;
  LibCrypto& a = l->api;
  // && stops at the first missing symbol, leaving its message in error and ok false.
  l->ok = ResolveSymbol(lib, "EVP_sha1", &a.sha1, &l->error) &&
          ResolveSymbol(lib, "EVP_sha256", &a.sha256, &l->error) &&
          ResolveSymbol(lib, "EVP_MD_get_size", &a.md_get_size, &l->error) &&
          ResolveSymbol(lib, "EVP_MD_CTX_new", &a.md_ctx_new, &l->error) &&
          ResolveSymbol(lib, "EVP_MD_CTX_free", &a.md_ctx_free, &l->error) &&
          ResolveSymbol(lib, "EVP_DigestInit_ex", &a.digest_init_ex, &l->error) &&
          ResolveSymbol(lib, "EVP_DigestUpdate", &a.digest_update, &l->error) &&
          ResolveSymbol(lib, "EVP_DigestFinal_ex", &a.digest_final_ex, &l->error) &&
          ResolveSymbol(lib, "HMAC", &a.hmac, &l->error);
  return l;
}

}  // namespace

const LibCrypto* LoadLibCrypto(std::string* error) {
  // A function-local static, so load() runs once even under concurrent first calls; a failed load
  // is not retried.
  static Loaded* loaded = load();
  if (!loaded->ok) {
    if (error) *error = loaded->error;
    return nullptr;
  }
  return &loaded->api;
}

std::optional<std::string> HmacSha256(std::string_view key, std::string_view data, std::string* error) {
  const LibCrypto* c = LoadLibCrypto(error);
  if (c == nullptr) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c->hmac(c->sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    if (error) *error = "HMAC-SHA256 failed";
    return std::nullopt;
  }
  // len is the size HMAC reports, 32 bytes for SHA-256.
  return std::string(reinterpret_cast<const char*>(out), len);
}
