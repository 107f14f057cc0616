// File download with progress: one URL streamed into one file through a ".part" file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/reporter.h"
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
  /// The file must be a complete zip archive (a jar): its end record is there
  /// and agrees with the file's length.
  bool zip = false;
};

/// How many of a file's last bytes hold a zip archive's end record in every
/// case: the record (22 bytes) with the longest comment, and the zip64
/// locator (20 bytes) and end record (56 bytes) before it.
inline constexpr size_t kZipTailSize = 22 + 65535 + 20 + 56;

/// Where a zip archive's central directory lies, as its end record says.
struct ZipDirectory {
  int64_t offset = 0;  // from the start of the file
  int64_t size = 0;
};

/// Finds the end record of a zip archive in `tail`, the last bytes (up to
/// kZipTailSize, all of them for a shorter file) of a file `file_size` bytes
/// long. The record must end exactly at the end of the file, and the central
/// directory it names must fit in the file before it. Returns false when
/// there is no such record: the file is no zip archive, or it was cut short.
bool findZipDirectory(std::string_view tail, int64_t file_size, ZipDirectory* out);

/// Whether the file at `path` (a link is followed) is a complete zip
/// archive, as a downloaded jar must be; the error names the path.
Status CheckJarFile(const std::string& path);

/// Downloads the URL to `destination` through the temporary file
/// "<destination>.part" (mode 0666, truncated when present), reporting its
/// progress to `reporter` while the body's length is known (Progress, at
/// most every kProgressInterval, and once more at the end) and the body's end
/// (EndProgress, whether or not progress was reported). The digest (and size) of
/// `check` are verified while the body streams. The destination is replaced
/// only by a complete, verified file; every failure leaves it as it was. The
/// temporary file is removed on every failure of ours (a full disk, a
/// mismatch); only a body that breaks off leaves it behind. A symbolic link,
/// or anything but a plain file, at its place is refused.
Status downloadFile(const std::string& url, const std::string& destination, const DownloadCheck& check = {},
                    Reporter& reporter = QuietReporter());

/// The progress line a terminal shows for the bytes written so far, the
/// announced length and the seconds since the start.
std::string progressLine(int64_t written, int64_t announced, double elapsed_seconds);
