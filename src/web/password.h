// The panel password: only its salted argon2id hash is kept, in a file of
// the workspace that only its owner can read.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "workspace/config.h"  // WebPasswordFile

/// The argon2id hash of the password (libsodium's encoded form, with salt
/// and cost).
Result<std::string> HashWebPassword(std::string_view password);
/// True when the password matches the encoded hash.
bool CheckWebPassword(const std::string& hash, std::string_view password);

/// Writes the hash to path with mode 0600 (a new file, renamed into place).
Status StoreWebPasswordHash(const std::string& path, const std::string& hash);
/// The stored hash; an error when none is set.
Result<std::string> LoadWebPasswordHash(const std::string& path);

/// `hestrel web passwd`: asks for the password twice without echo and
/// stores its hash. Returns the exit status.
int SetWebPasswordCommand();
