// Test helpers: a scoped temporary directory and environment, small file helpers.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

/// A fresh directory under $TMPDIR (or /tmp), removed with its content when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() joined with a relative name.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A temporary workspace: a TempDir with HESTREL_HOME pointing at it for the scope.
class TempWorkspace {
 public:
  TempWorkspace() : env_("HESTREL_HOME", dir_.path()) {}
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

/// Writes the file whole (creating parent directories); fails the test on error.
void WriteText(const std::string& path, const std::string& content);
/// The file's content, or nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::string& path);
/// Removes a tree (like rm -rf).
void RemoveTree(const std::string& path);

}  // namespace testing_support
