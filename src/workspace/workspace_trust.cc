/*
 * Refuses a workspace whose root, config.json or run folder belongs to another user or can be
 * written by its group or others, unless the environment variable names the same resolved folder.
 * Each of the three paths is examined with lstat and, for a link, with stat of its target; missing
 * ones are skipped. The error names the owner or mode and gives a shell command to fix it, with
 * paths quoted by shellQuote and the root resolved by realPath.
 */
#include "workspace/workspace_trust.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/output.h"
#include "workspace/config.h"
#include "workspace/run_files.h"

namespace {

// The path with every link and relative part resolved, or the lexically
// cleaned absolute path when it cannot be resolved.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  // A missing path cannot be resolved, so its lexical absolute form is compared instead.
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(path);
  return JoinPath(buf, path);
}

std::string userName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  // With no passwd entry, or too small a buffer, the numeric uid is shown.
  return std::to_string(uid);
}

// A path as one word for the shell.
std::string shellQuote(const std::string& s) {
  // Wraps the text in single quotes and writes each inner quote as '\'', so a'b gives 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool trusted(const std::string& root) {
  const char* named = std::getenv(kTrustedWorkspaceVar);
  // An unset or empty variable never matches. Both sides are resolved, so "ws/" or
  // "x/./ws/servers/.." names the same folder as ws.
  return named != nullptr && *named != '\0' && realPath(named) == realPath(root);
}

}  // namespace

Status CheckWorkspaceTrust() {
  const std::string root = RootDir();
  const std::string shown = realPath(root);
  const std::string optOut = "；如确认信任它，请设置环境变量 " + std::string(kTrustedWorkspaceVar) + "=" +
                             shellQuote(shown) + " 后重试";
  const uid_t me = ::geteuid();
  for (const std::string& path : {root, ConfigFile(), RunFilesOf(root).dir}) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) {
      if (errno == ENOENT) continue;
      return Status::FromErrno("stat", path, errno);
    }
    struct stat st = link;
    if (S_ISLNK(link.st_mode) && ::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        st = link;  // a dangling link: its own owner is what counts
      else
        return Status::FromErrno("stat", path, errno);
    }
    // A link owned by another user is refused even when its target is ours; otherwise the target's
    // owner counts. For a path that is not a link, link and st are the same.
    uid_t stranger = link.st_uid != me ? link.st_uid : st.st_uid;
    if (stranger != me) {
      // The variable is consulted only after a check fails, and a match then ends the whole check
      // as passed.
      if (trusted(root)) return {};
      return Status::Error("工作目录不安全: " + path + " 属于用户 " + userName(stranger) +
                           "，不属于当前用户 " + userName(me) +
                           "（其中的设置可让 hestrel 运行任意程序）。如确属你本人，请运行 chown -R " +
                           userName(me) + " " + shellQuote(shown) + optOut);
    }
    // A dangling link leaves st as the link itself, whose permission bits mean nothing, so it
    // skips this test. For example, 0775 has S_IWGRP set and is reported as "0775".
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (trusted(root)) return {};
      return Status::Error("工作目录不安全: " + path + " 可被其他用户写入（权限 " +
                           Sprintf("%04o", static_cast<unsigned>(st.st_mode & 07777)) +
                           "）。请运行 chmod go-w " + shellQuote(path) + optOut);
    }
  }
  return {};
}
