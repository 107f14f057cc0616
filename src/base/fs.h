// File-system helpers: lexical paths, whole-file reads, safe replacement, directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

/// Lexically cleaned path: repeated separators removed, "." and ".." resolved.
std::string CleanPath(std::string_view path);
/// Joins the parts with one separator and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
/// The directory part of a path (cleaned), "." when there is none.
std::string DirName(std::string_view path);
/// The last element of a path.
std::string BaseName(std::string_view path);

/// Creates the directory and all missing parents with the given mode; an
/// existing directory is fine.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

/// Reads the whole file. A missing file gives an error with errno ENOENT in *err_no.
Result<std::string> ReadFile(const std::string& path, int* err_no = nullptr);

/// Writes data with write(2), retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data, std::string_view path);

/// Replaces the file whole and safely: the content goes to a temporary file in
/// the same directory, is flushed to disk and renamed over the path, so a
/// failure at any point leaves the previous file as it was. An existing file
/// keeps its permission bits and, as far as the process may set it, its owner
/// (a group that cannot be kept loses its permission bits); a new file gets
/// the given mode (before the file-creation mask). Temporary files that an
/// interrupted earlier replacement of the same file left behind are removed.
///
/// A symbolic link at the path is replaced by a plain file, unless `within`
/// names a directory: then the file the link leads to is replaced, and only
/// when it lies inside that directory; a link leading elsewhere is an error.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode = 0644,
                   const std::string& within = "");

/// Renames from to to unless to exists; 0 or the errno (EEXIST when it does).
int RenameNoReplace(const std::string& from, const std::string& to);

/// True when path is a folder itself (not a link to one), false when it does
/// not exist; an error when it is anything else, so that nothing is ever
/// written through a link put in its place.
Result<bool> IsRealDir(const std::string& path);
/// Creates the folder with the mode (an existing folder is fine) and checks
/// that it is a folder itself, not a link.
Status MakeRealDir(const std::string& path, mode_t mode);

/// Flushes a folder's entries (fsync), or with whole_fs everything written
/// to its file system (syncfs, which also reports earlier write-back errors).
Status SyncDir(const std::string& path, bool whole_fs);

/// Writes one complete line with a single append to the file, creating it
/// with mode 0644 when missing.
Status AppendLine(const std::string& path, std::string_view line);
