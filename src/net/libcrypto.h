// LibCrypto: the OpenSSL digest functions that check downloads and sign
// alerts, loaded on first use so that starting the program does not load libcrypto.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

/// The few libcrypto functions the download check uses.
struct LibCrypto {
  const EVP_MD* (*sha1)();
  const EVP_MD* (*sha256)();
  int (*md_get_size)(const EVP_MD* md);
  EVP_MD_CTX* (*md_ctx_new)();
  void (*md_ctx_free)(EVP_MD_CTX* ctx);
  int (*digest_init_ex)(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
  int (*digest_update)(EVP_MD_CTX* ctx, const void* data, size_t count);
  int (*digest_final_ex)(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size);
  unsigned char* (*hmac)(const EVP_MD* md, const void* key, int key_len, const unsigned char* data,
                         size_t data_len, unsigned char* out, unsigned int* out_len);
};

/// Loads libcrypto once (thread-safe); nullptr when it cannot be loaded, with
/// the loader's message in *error.
const LibCrypto* LoadLibCrypto(std::string* error);

/// HMAC-SHA256 of data under key: the 32 raw bytes, or nullopt (with the
/// reason in *error) when libcrypto cannot be loaded.
std::optional<std::string> HmacSha256(std::string_view key, std::string_view data, std::string* error);
