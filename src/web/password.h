// The panel password: only its salted argon2id hash is kept, in a file of
// the workspace that only its owner can read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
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

/// The stored hash as a running panel uses it: the file is read again
/// whenever it changes (another file in its place, another size or time), so
/// that a new password counts at once. Safe to use from any thread.
class WebPasswordWatch {
 public:
  explicit WebPasswordWatch(std::string path) : path_(std::move(path)) {}

  struct Current {
    std::string hash;     // empty: no password can log in now
    std::string error;    // why, when hash is empty
    uint64_t generation;  // grows with every change of the password
  };
  /// The password as the file holds it now.
  Current Check();

 private:
  struct Identity {
    int err = 0;  // of stat
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Identity& o) const;
  };
  std::mutex mu_;
  const std::string path_;
  bool read_ = false;
  Identity identity_;
  Current current_{"", "", 0};
};

/// `hestrel web passwd`: asks for the password twice without echo and
/// stores its hash. Returns the exit status.
int SetWebPasswordCommand();
