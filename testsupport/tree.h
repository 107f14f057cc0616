// Snapshots of directory trees, for comparing them byte for byte in tests.
#pragma once

#include <map>
#include <string>

namespace testing_support {

/// Every entry under root by relative path ("" for root itself is left out):
/// "dir" for a folder, "file:" and the content for a file, "link:" and the
/// target for a symbolic link, "other" for anything else. With follow_links,
/// a link to a file is recorded as that file and a link to a folder as a folder
/// whose entries are walked; a dangling link stays a link.
using Tree = std::map<std::string, std::string>;
Tree SnapshotTree(const std::string& root, bool follow_links = false);

/// The differences between two trees, one line each; empty when equal.
std::string TreeDiff(const Tree& want, const Tree& got);

/// Creates a symbolic link, failing the test on error.
void MakeLink(const std::string& target, const std::string& path);
/// Creates a FIFO, failing the test on error.
void MakeFifo(const std::string& path);

}  // namespace testing_support
