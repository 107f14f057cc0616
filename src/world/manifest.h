// The manifest of a backup: every file in it with its size, modification
// time and SHA-256, so that a backup can be checked before it is trusted.
//
// It is the file ".hestrel-manifest" at the top of the backup folder, text,
// one line each:
//   hestrel-manifest 1
//   <sha256, 64 lower-case hex> <size> <mtime seconds>.<9-digit nanoseconds> <path>
//   ...
//   end <number of files>
// Paths are relative to the backup folder, "/"-separated, in byte-wise
// ascending order; the bytes '%', space and below, and 0x7f are written as
// %XX (upper-case hex). The end line tells a complete manifest from a cut one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

/// The manifest's name in a backup folder; a restore never copies it.
inline constexpr char kManifestName[] = ".hestrel-manifest";

/// One file as the manifest records it. (Not "ManifestEntry": the service
/// catalog has a type of that name, and two would break the one-definition rule.)
struct ManifestFile {
  std::string path;  ///< relative to the backup folder
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  std::string sha256;  ///< 64 lower-case hex digits
  bool operator==(const ManifestFile&) const = default;
};

/// Entries by path (byte-wise order).
using Manifest = std::map<std::string, ManifestFile>;

/// `scope` other than "" or "world" goes into the first line as
/// "hestrel-manifest 1 scope=<scope>" (a backup of the whole server);
/// a world's manifest keeps the first line it always had.
std::string EncodeManifest(const Manifest& manifest, std::string_view scope = "");
/// Refuses anything but a complete, well-formed manifest.
Result<Manifest> DecodeManifest(std::string_view text);

/// The manifest of the backup folder; nullopt when it has none (a backup
/// made before manifests existed), an error when it cannot be read or is damaged.
Result<std::optional<Manifest>> ReadManifest(const std::string& backup_dir);
/// Writes the manifest into the backup folder (a backup being made, which
/// its maker flushes to disk as a whole).
Status WriteManifest(const std::string& backup_dir, const Manifest& manifest, std::string_view scope = "");
/// The scope the backup folder's manifest records: "world" for a manifest
/// without one, for a folder without a manifest and when it cannot be read.
std::string ReadManifestScope(const std::string& backup_dir);

/// A running SHA-256 through libcrypto, which is loaded on first use.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  /// An error when libcrypto could not be loaded or set up.
  const Status& status() const { return status_; }
  void Update(std::string_view data);
  /// The digest in lower-case hex; the hash cannot be updated after it.
  std::string HexDigest();

 private:
  Status status_;
  void* ctx_ = nullptr;
};

/// The SHA-256 of the file's content in lower-case hex.
Result<std::string> HashFile(const std::string& path);

/// One file in which a backup and its manifest disagree.
struct VerifyProblem {
  enum class Kind { Missing, Extra, Different };
  Kind kind;
  std::string path;
};

struct VerifyReport {
  std::vector<VerifyProblem> problems;  ///< by path, byte-wise
  uint64_t files = 0;                   ///< files checked
  uint64_t bytes = 0;                   ///< bytes read
};

/// Compares the files under root (its top-level manifest left out) with the
/// manifest by size and SHA-256: files missing, extra (anything that is not a
/// file counts as extra) or different. With stop_at_first it stops at the
/// first problem. An error only when the tree cannot be read.
Result<VerifyReport> VerifyTree(const std::string& root, const Manifest& manifest, bool stop_at_first);

/// The operator's message for a problem, naming the file.
std::string DescribeProblem(const VerifyProblem& problem);
