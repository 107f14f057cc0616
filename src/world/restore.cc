#include "world/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "world/copy.h"

namespace {

// Layout of the staging folder:
//   new/   the copy of the backup, emptied into servers by the swap
//   old/   the entries of servers that the swap moved aside
//   plan   the names in new/ when the swap began (NUL-terminated)
//   done   the plan, renamed once every entry is in place
struct Staging {
  explicit Staging(const std::string& servers_dir)
      : servers(servers_dir),
        root(JoinPath(servers_dir, kRestoreStaging)),
        fresh(JoinPath(root, "new")),
        old(JoinPath(root, "old")),
        plan(JoinPath(root, "plan")),
        done(JoinPath(root, "done")) {}
  std::string servers, root, fresh, old, plan, done;
};

Result<bool> present(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Status::FromErrno("lstat", path, errno);
}

Status move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Status::Error("rename " + from + " to " + to + ": " + std::strerror(errno));
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::Error("remove " + path + ": " + ec.message());
  return {};
}

Status syncDir(const std::string& path, bool whole_fs) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  if ((whole_fs ? ::syncfs(fd.get()) : ::fsync(fd.get())) != 0) return Status::FromErrno("sync", path, errno);
  return {};
}

std::string encodePlan(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += n;
    out += '\0';
  }
  return out;
}

std::vector<std::string> decodePlan(const std::string& data) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    names.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// Undoes a swap that began: what was moved in goes back to new/, then what
// was moved aside comes back. Every step can run again after a crash: until
// the plan is gone an entry missing from new/ is still in servers.
Status call(const RestoreStep& step) { return step ? step() : Status(); }

Status undoSwap(const Staging& st, const RestoreStep& step) {
  Result<std::string> data = ReadFile(st.plan);
  if (!data.ok()) return data.status();
  for (const std::string& name : decodePlan(*data)) {
    if (!IsPlainName(name)) continue;
    Result<bool> staged = present(JoinPath(st.fresh, name));
    if (!staged.ok()) return staged.status();
    if (*staged) continue;
    Result<bool> placed = present(JoinPath(st.servers, name));
    if (!placed.ok()) return placed.status();
    if (!*placed) continue;
    Status s = call(step);
    if (s.ok()) s = move(JoinPath(st.servers, name), JoinPath(st.fresh, name));
    if (!s.ok()) return s;
  }
  Result<bool> has_old = present(st.old);
  if (!has_old.ok()) return has_old.status();
  if (*has_old) {
    Result<std::vector<DirEntry>> aside = listDir(st.old);
    if (!aside.ok()) return aside.status();
    for (const DirEntry& e : *aside) {
      Status s = call(step);
      if (s.ok()) s = move(JoinPath(st.old, e.name), JoinPath(st.servers, e.name));
      if (!s.ok()) return s;
    }
  }
  if (Status s = call(step); !s.ok()) return s;
  if (::unlink(st.plan.c_str()) != 0) return Status::FromErrno("remove", st.plan, errno);
  return {};
}

}  // namespace

Status recoverRestore(const std::string& servers, const RestoreStep& step) {
  Staging st(servers);
  Result<bool> any = present(st.root);
  if (!any.ok() || !*any) return any.status();
  Result<bool> done = present(st.done);
  if (!done.ok()) return done.status();
  if (!*done) {
    Result<bool> planned = present(st.plan);
    if (!planned.ok()) return planned.status();
    if (*planned) {
      if (Status s = undoSwap(st, step); !s.ok()) return s;
    } else {
      // Without a plan nothing was moved aside; old/ can only be empty.
      Result<std::vector<DirEntry>> aside = listDir(st.old);
      if (aside.ok() && !aside->empty()) return Status::Error("恢复暂存目录状态不明，请手动检查: " + st.root);
    }
  } else {
    // The new worlds are in place; what is left is the old ones. The marker
    // goes last, so a cut-short removal is finished the same way next time.
    for (const std::string& path : {st.old, st.fresh}) {
      Status s = call(step);
      if (s.ok()) s = removeAll(path);
      if (!s.ok()) return s;
    }
  }
  if (Status s = call(step); !s.ok()) return s;
  return removeAll(st.root);
}

Status restoreBackup(const Config& config, const std::string& src, const RestoreStep& step) {
  Staging st(config.ServersDir());
  if (Status s = recoverRestore(st.servers); !s.ok()) return s;

  // 1. Copy the backup next to the worlds; nothing in use is touched yet.
  Result<std::vector<DirEntry>> entries = listDir(src);
  if (!entries.ok()) return entries.status();
  auto dropStaging = [&](const Status& s) {
    removeAll(st.root);
    return s;
  };
  if (Status s = call(step); !s.ok()) return s;
  if (Status s = MkdirAll(st.fresh); !s.ok()) return dropStaging(s);
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    std::string from = JoinPath(src, e.name), to = JoinPath(st.fresh, e.name);
    Status s = call(step);
    if (s.ok()) s = e.dir ? copyDir(from, to) : copyFile(from, to);
    if (!s.ok()) return dropStaging(s);
    names.push_back(e.name);
  }
  // The copy must be on disk before the worlds it replaces are dropped.
  if (Status s = syncDir(st.root, true); !s.ok()) return dropStaging(s);

  // 2. The entries to move aside: the current worlds and whatever the backup replaces.
  std::vector<std::string> aside;
  std::vector<std::string> candidates = {config.LevelName, config.LevelName + "_nether",
                                         config.LevelName + "_the_end"};
  candidates.insert(candidates.end(), names.begin(), names.end());
  for (const std::string& name : candidates) {
    if (std::find(aside.begin(), aside.end(), name) != aside.end()) continue;
    Result<bool> there = present(JoinPath(st.servers, name));
    if (!there.ok()) return dropStaging(there.status());
    if (*there) aside.push_back(name);
  }

  // 3. The swap, under the plan. From here on a failure is undone by undoSwap.
  Status s = call(step);
  if (s.ok()) s = ReplaceFile(st.plan, encodePlan(names));
  if (!s.ok()) return dropStaging(s);
  auto undo = [&](const Status& failed) {
    Status u = recoverRestore(st.servers);
    if (!u.ok()) return Status::Error(failed.message() + "; " + u.message());
    return failed;
  };
  if (s = call(step); s.ok()) s = MkdirAll(st.old);
  for (size_t i = 0; s.ok() && i < aside.size(); ++i)
    if (s = call(step); s.ok()) s = move(JoinPath(st.servers, aside[i]), JoinPath(st.old, aside[i]));
  for (size_t i = 0; s.ok() && i < names.size(); ++i)
    if (s = call(step); s.ok()) s = move(JoinPath(st.fresh, names[i]), JoinPath(st.servers, names[i]));
  if (s.ok()) s = syncDir(st.servers, false);
  if (s.ok()) s = call(step);
  if (s.ok()) s = move(st.plan, st.done);
  if (!s.ok()) return undo(s);

  // 4. The new worlds are in place. Removing the old ones may fail or be cut
  // short; the next restore finishes it.
  call(step);
  recoverRestore(st.servers);
  return {};
}
