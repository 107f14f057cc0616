#include "world/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "workspace/run_files.h"
#include "world/copy.h"
#include "world/manifest.h"

namespace {

// Layout of the staging folder:
//   new/   the copy of the backup, emptied into servers by the swap
//   old/   the entries of servers that the swap moved aside
//   plan   the names in new/ when the swap began (NUL-terminated)
//   done   the plan, renamed once every entry is in place
//   aside/ what a recovery found in the place of an entry it put back; kept
struct Staging {
  explicit Staging(const std::string& servers_dir)
      : servers(servers_dir),
        root(JoinPath(servers_dir, kRestoreStaging)),
        fresh(JoinPath(root, "new")),
        old(JoinPath(root, "old")),
        plan(JoinPath(root, "plan")),
        done(JoinPath(root, "done")),
        aside(JoinPath(root, "aside")) {}
  std::string servers, root, fresh, old, plan, done, aside;
};

Result<bool> present(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Status::FromErrno("lstat", path, errno);
}

// Renames, never over an existing entry: a folder that appeared in the way
// is not silently replaced (a file would be) and never makes a move fail for
// good (a folder would).
Status move(const std::string& from, const std::string& to) {
  int err = RenameNoReplace(from, to);
  if (err == 0) return {};
  return Status::Error("rename " + from + " to " + to + ": " + std::strerror(err));
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::Error("remove " + path + ": " + ec.message());
  return {};
}

// The staging folder and its parts are folders of our own, never links.
Status checkStaging(const Staging& st) {
  for (const std::string& path : {st.root, st.fresh, st.old, st.aside}) {
    Result<bool> dir = IsRealDir(path);
    if (!dir.ok()) return dir.status();
    if (!*dir && path == st.root) return {};
  }
  return {};
}

// Removes what is left of the staging folder once nothing in it is needed;
// the folder itself stays while aside/ holds something.
Status clearStaging(const Staging& st) {
  if (Status s = removeAll(st.fresh); !s.ok()) return s;
  if (::rmdir(st.old.c_str()) != 0 && errno != ENOENT) return Status::FromErrno("remove", st.old, errno);
  if (::rmdir(st.root.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return Status::FromErrno("remove", st.root, errno);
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

Status call(const RestoreStep& step) { return step ? step() : Status(); }

// Moves what stands at servers/name into aside/, under the name and the
// time with a number added when needed, and says so.
Status moveAside(const Staging& st, const std::string& name, const RestoreStep& step, Reporter& reporter) {
  if (Status s = MakeRealDir(st.aside, 0700); !s.ok()) return s;
  std::string base = name + "-" + FormatLocalTime(std::time(nullptr), "%Y%m%d-%H%M%S");
  std::string from = JoinPath(st.servers, name);
  for (int n = 1;; ++n) {
    std::string to = JoinPath(st.aside, n == 1 ? base : base + "-" + std::to_string(n));
    if (Status s = call(step); !s.ok()) return s;
    int err = RenameNoReplace(from, to);
    if (err == 0) {
      reporter.Note(EscapeControls(from) + " 挡在原存档的位置，已移到 " + EscapeControls(to));
      return {};
    }
    if (err != EEXIST) return Status::Error("rename " + from + " to " + to + ": " + std::strerror(err));
  }
}

// Undoes a swap that began: what was moved in goes back to new/, then what
// was moved aside comes back. Every step can run again after a crash: until
// the plan is gone an entry missing from new/ is still in servers.
Status undoSwap(const Staging& st, const RestoreStep& step, Reporter& reporter) {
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
      std::string to = JoinPath(st.servers, e.name);
      // Something new took the entry's place meanwhile (a server started
      // by an older version made a fresh world): it goes aside, not away.
      Result<bool> taken = present(to);
      if (!taken.ok()) return taken.status();
      if (*taken) {
        if (Status s = moveAside(st, e.name, step, reporter); !s.ok()) return s;
      }
      Status s = call(step);
      if (s.ok()) s = move(JoinPath(st.old, e.name), to);
      if (!s.ok()) return s;
    }
  }
  if (Status s = call(step); !s.ok()) return s;
  if (::unlink(st.plan.c_str()) != 0) return Status::FromErrno("remove", st.plan, errno);
  return {};
}

enum class Recovered { Nothing, Finished, Undone };

Result<Recovered> recover(const Staging& st, const RestoreStep& step, Reporter& reporter) {
  if (Status s = checkStaging(st); !s.ok()) return s;
  Result<bool> any = present(st.root);
  if (!any.ok()) return any.status();
  if (!*any) return Recovered::Nothing;
  Recovered what = Recovered::Nothing;
  Result<bool> done = present(st.done);
  if (!done.ok()) return done.status();
  if (!*done) {
    Result<bool> planned = present(st.plan);
    if (!planned.ok()) return planned.status();
    if (*planned) {
      if (Status s = undoSwap(st, step, reporter); !s.ok()) return s;
      what = Recovered::Undone;
    } else {
      // Without a plan nothing was moved aside; old/ can only be empty.
      Result<bool> has_old = present(st.old);
      if (!has_old.ok()) return has_old.status();
      Result<std::vector<DirEntry>> aside = *has_old ? listDir(st.old) : std::vector<DirEntry>{};
      if (!aside.ok() || !aside->empty())
        return Status::Error("恢复暂存目录状态不明，请手动检查: " + st.root);
    }
  } else {
    // The new worlds are in place; what is left is the old ones. The marker
    // goes last, so a cut-short removal is finished the same way next time.
    for (const std::string& path : {st.old, st.fresh}) {
      Status s = call(step);
      if (s.ok()) s = removeAll(path);
      if (!s.ok()) return s;
    }
    if (Status s = call(step); !s.ok()) return s;
    if (::unlink(st.done.c_str()) != 0) return Status::FromErrno("remove", st.done, errno);
    what = Recovered::Finished;
  }
  if (Status s = call(step); !s.ok()) return s;
  if (Status s = clearStaging(st); !s.ok()) return s;
  return what;
}

}  // namespace

Status recoverRestore(const std::string& servers, const RestoreStep& step, Reporter& reporter) {
  Result<Recovered> r = recover(Staging(servers), step, reporter);
  if (!r.ok()) return r.status();
  if (*r == Recovered::Finished) reporter.Note("上次被中断的存档恢复已完成。");
  if (*r == Recovered::Undone) reporter.Note("上次被中断的存档恢复已撤销，原存档已放回。");
  return {};
}

void RecoverPendingRestore(const Config& config, Reporter& reporter) {
  // Cheap when there is nothing to do, as on almost every start.
  struct stat st;
  std::string servers = config.ServersDir();
  if (::lstat(JoinPath(servers, kRestoreStaging).c_str(), &st) != 0 && errno == ENOENT) return;
  // A run that holds the start lock is restoring right now, or starting the
  // server (and recovers first itself): its staging folder is not ours.
  Result<UniqueFd> lock = LockStart(RunFilesOf(RootDir()), 0);
  if (!lock.ok()) return;
  if (Status s = recoverRestore(servers, {}, reporter); !s.ok())
    reporter.Note("无法处理上次中断的存档恢复: " + EscapeControls(s.message()));
}

Status restoreBackup(const Config& config, const std::string& src, const RestoreStep& step,
                     const std::function<bool()>& running, Reporter& reporter) {
  Staging st(config.ServersDir());
  if (Status s = recoverRestore(st.servers, {}, reporter); !s.ok()) return s;

  // 1. Copy the backup next to the worlds; nothing in use is touched yet.
  // A backup with a manifest is checked against it once copied; one made
  // before manifests existed is taken as it is.
  Result<std::optional<Manifest>> manifest = ReadManifest(src);
  if (!manifest.ok()) return Status::Error("备份无法校验，未恢复: " + manifest.message());
  Result<std::vector<DirEntry>> entries = listDir(src);
  if (!entries.ok()) return entries.status();
  std::erase_if(*entries, [](const DirEntry& e) { return e.name == kManifestName; });
  auto dropStaging = [&](const Status& s) {
    clearStaging(st);
    return s;
  };
  if (Status s = call(step); !s.ok()) return s;
  if (Status s = MakeRealDir(st.root, 0700); !s.ok()) return s;
  if (Status s = MakeRealDir(st.fresh, 0700); !s.ok()) return dropStaging(s);
  std::vector<std::string> names;
  // The total only for a copy long enough to show its progress.
  CopyProgress meter(
      [&src] {
        Result<uint64_t> total = treeSize(src);
        return total.ok() ? *total : 0;
      },
      &reporter);
  for (const DirEntry& e : *entries) {
    std::string from = JoinPath(src, e.name), to = JoinPath(st.fresh, e.name);
    Status s = call(step);
    if (s.ok()) s = e.dir ? copyDir(from, to, meter.meter()) : copyFile(from, to);
    if (!s.ok()) {
      meter.endLine();
      return dropStaging(s);
    }
    names.push_back(e.name);
  }
  meter.endLine();
  if (manifest->has_value()) {
    Result<VerifyReport> report = VerifyTree(st.fresh, **manifest, true);
    if (!report.ok()) return dropStaging(report.status());
    if (!report->problems.empty())
      return dropStaging(
          Status::Error("备份已损坏，未做任何改动: " + DescribeProblem(report->problems.front())));
  }
  // The copy must be on disk before the worlds it replaces are dropped.
  if (Status s = SyncDir(st.root, true); !s.ok()) return dropStaging(s);
  // The copy may have taken long; the server must not have come up meanwhile.
  if (running && running()) return dropStaging(Status::Error("服务器正在运行，请先关闭服务器再恢复存档"));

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
    Result<Recovered> u = recover(st, {}, reporter);
    if (!u.ok()) return Status::Error(failed.message() + "; " + u.message());
    return failed;
  };
  if (s = call(step); s.ok()) s = MakeRealDir(st.old, 0700);
  for (size_t i = 0; s.ok() && i < aside.size(); ++i)
    if (s = call(step); s.ok()) s = move(JoinPath(st.servers, aside[i]), JoinPath(st.old, aside[i]));
  for (size_t i = 0; s.ok() && i < names.size(); ++i)
    if (s = call(step); s.ok()) s = move(JoinPath(st.fresh, names[i]), JoinPath(st.servers, names[i]));
  if (s.ok()) s = SyncDir(st.servers, false);
  if (s.ok()) s = call(step);
  if (s.ok()) s = move(st.plan, st.done);
  if (!s.ok()) return undo(s);

  // 4. The new worlds are in place. Removing the old ones may fail or be cut
  // short; the next run finishes it.
  call(step);
  recover(st, {}, reporter);
  return {};
}

Result<UniqueFd> LockWorlds(const Config& config, std::string_view failed, Reporter& reporter) {
  Result<UniqueFd> lock = LockStart(RunFilesOf(RootDir()));
  if (!lock.ok()) return lock;
  if (Status s = recoverRestore(config.ServersDir(), {}, reporter); !s.ok())
    return Status::Error(std::string(failed) + ": " + s.message());
  return lock;
}
