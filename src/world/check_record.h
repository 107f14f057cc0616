// The check record: which files of the newest backup are known to still hold
// what its manifest says, without reading them again.
//
// Any change to a file's content (and to its bits or times) sets the inode's
// change time (ctime) to the clock's now, and no call sets it back. A file of
// a backup whose inode still has the ctime it had when the file was last
// known to match the manifest (copied and hashed, or read and compared) has
// not been changed since. Making or removing a hard link to the file moves
// its ctime too; the record is renewed after the backup's own links and
// after older backups sharing its files are deleted (the link count then
// drops), and any other change has the file read once more before it is
// trusted.
//
// One record per world: the file "checked-<level>" in the workspace's run
// folder (kept out of the backups folder, which holds only backups), text:
//   hestrel-checked 1 <backup folder name>
//   <inode number> <link count> <ctime seconds>.<9-digit nanoseconds>
//   ...
//   end <number of inodes>
// Inodes in ascending order. A record that is missing, damaged or names
// another backup holds nothing: every file is read before it is trusted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

struct CheckedInode {
  uint64_t nlink = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const CheckedInode&) const = default;
};

struct CheckRecord {
  std::string backup;                       ///< the backup folder's name
  std::map<uint64_t, CheckedInode> inodes;  ///< by inode number
  bool operator==(const CheckRecord&) const = default;
};

/// The record's file for the world `level` in the folder `records` (the
/// workspace's run folder).
std::string CheckRecordPath(const std::string& records, const std::string& level);

std::string EncodeCheckRecord(const CheckRecord& record);
/// Refuses anything but a complete, well-formed record.
Result<CheckRecord> DecodeCheckRecord(std::string_view text);

/// The record for the backup folder `backup` of `level`; empty when there is
/// none for it (or it cannot be read).
CheckRecord ReadCheckRecord(const std::string& records, const std::string& level, const std::string& backup);
/// Replaces the world's record.
Status WriteCheckRecord(const std::string& records, const std::string& level, const CheckRecord& record);

/// After older backups were deleted: the files of the world's recorded
/// backup whose ctime moved while their link count dropped (a shared name
/// removed) get their new ctime; any other change stays unrecorded.
void RenewCheckRecord(const std::string& records, const std::string& backups, const std::string& level);
