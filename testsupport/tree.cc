/*
 * Records a directory tree as a map from relative path to a tagged value, so two snapshots can be
 * compared with TreeDiff, whose output lists missing, differing and extra paths.
 */
#include "tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "workspace.h"

namespace testing_support {

namespace {

// Fills out with the entries under root/rel, recursing into folders with slash-joined relative
// paths; a listing error is reported once the loop ends.
void walk(const std::string& root, const std::string& rel, bool follow, Tree* out) {
  std::error_code ec;
  std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::string path = rel.empty() ? name : rel + "/" + name;
    std::string full = e.path().string();
    struct stat st;
    // lstat sees a link itself; with follow and a live target, stat replaces st, so the entry is
    // treated as its target.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      struct stat target;
      if (!follow || ::stat(full.c_str(), &target) != 0) {
        (*out)[path] = "link:" + std::filesystem::read_symlink(full, ec).string();
        continue;
      }
      st = target;
    }
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "dir";
      // A followed link to a folder is walked under the link's own path.
      walk(root, path, follow, out);
    } else if (S_ISREG(st.st_mode)) {
      (*out)[path] = "file:" + ReadText(full).value_or("<unreadable>");
    } else {
      (*out)[path] = "other";
    }
  }
  if (ec) ADD_FAILURE() << "cannot list " << dir << ": " << ec.message();
}

// Values over 60 characters are cut to 60 and marked with "...", keeping diff lines short.
std::string shorten(const std::string& v) { return v.size() > 60 ? v.substr(0, 60) + "..." : v; }

}  // namespace

Tree SnapshotTree(const std::string& root, bool follow_links) {
  Tree out;
  walk(root, "", follow_links, &out);
  return out;
}

std::string TreeDiff(const Tree& want, const Tree& got) {
  std::string diff;
  for (const auto& [path, v] : want) {
    auto it = got.find(path);
    if (it == got.end())
      diff += "missing " + path + "\n";
    else if (it->second != v)
      diff += "differs " + path + ": want " + shorten(v) + ", got " + shorten(it->second) + "\n";
  }
  // Extras are listed after missing and differing paths, each group in path order.
  for (const auto& [path, v] : got)
    if (!want.count(path)) diff += "extra " + path + " (" + shorten(v) + ")\n";
  return diff;
}

void MakeLink(const std::string& target, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (::symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
}

void MakeFifo(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (::mkfifo(path.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path;
}

}  // namespace testing_support
