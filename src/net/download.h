// File download with progress: one URL streamed into one file through a ".part" file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

/// The download's read buffer: the body reaches the file, the digest and the
/// progress line in pieces of up to this many bytes.
inline constexpr size_t kReadBufferSize = 262144;

/// What the metadata says the downloaded file must be.
struct DownloadCheck {
  enum class Hash { None, Sha1, Sha256 };
  Hash hash = Hash::None;
  std::string hex;    // the expected digest in hexadecimal
  int64_t size = -1;  // the expected length in bytes; -1 when not known
};

/// Downloads the URL to `destination` through the temporary file
/// "<destination>.part" (mode 0666, truncated when present), showing the
/// progress line while the body's length is known. The digest (and size) of
/// `check` are verified while the body streams; a mismatch removes the
/// temporary file. The destination is replaced only by a complete, verified
/// file; every failure leaves it as it was.
Status downloadFile(const std::string& url, const std::string& destination, const DownloadCheck& check = {});

/// The progress line for the bytes written so far, the announced length and
/// the seconds since the start.
std::string progressLine(int64_t written, int64_t announced, double elapsed_seconds);
