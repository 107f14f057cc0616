/*
 * Drives the restic program for off-site copies of the workspace's backups. Each operation checks
 * Ready(), puts its own arguments after CommonArgs(), and runs the child through Run(), which
 * collects stdout and stderr and can stream stdout lines to a callback. Push sends a local backup
 * with identifying tags and reads restic's JSON progress and summary; List, Forget and Pull select
 * snapshots by those tags. Pull restores into a staging folder, verifies it against its manifest,
 * and only then renames it into backups/. DescribeResticFailure turns restic's stderr into
 * operator messages.
 */
#include "offsite/restic.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/spawn.h"
#include "base/text.h"
#include "workspace/panel_log.h"
#include "world/backup.h"
#include "world/manifest.h"

extern char** environ;

namespace {

// A relative file is taken from the workspace root, e.g. "secrets/restic" becomes
// RootDir()/secrets/restic; empty stays empty so Ready() can report it unset.
std::string passwordFileOf(const Config& config) {
  const std::string& f = config.OffsitePasswordFile;
  if (f.empty() || f[0] == '/') return f;
  return JoinPath(RootDir(), f);
}

// Our environment without what would tell restic a password or another
// repository than the settings' one.
std::vector<std::string> childEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // The prefix test on the NAME=value entry also drops names such as RESTIC_PASSWORD_FILE and
    // RESTIC_REPOSITORY_FILE.
    if (v.starts_with("RESTIC_PASSWORD") || v.starts_with("RESTIC_REPOSITORY")) continue;
    env.emplace_back(v);
  }
  return env;
}

// "a\nb\n" gives "b"; all-blank text gives an empty string.
std::string lastLine(std::string_view text) {
  text = TrimSpace(text);
  size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(TrimSpace(text));
}

// Only text is lowercased, so what must already be lowercase to match.
bool contains(std::string_view text, std::string_view what) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(what) != std::string::npos;
}

bool isDir(const std::string& path) {
  Result<bool> r = IsRealDir(path);
  return r.ok() && *r;
}

// e.g. 1572864 bytes gives "1.5 MiB".
std::string gib(uint64_t bytes) { return Sprintf("%.1f MiB", static_cast<double>(bytes) / 1048576.0); }

// The finished backups of the world, newest first.
std::vector<std::string> finishedBackups(const Config& config) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened sets ec and yields no names instead of throwing; symlinked
  // entries are skipped.
  for (const auto& e : std::filesystem::directory_iterator(config.BackupsDir(), ec)) {
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    names.push_back(e.path().filename().string());
  }
  std::vector<std::string> out;
  // The order comes from SelectRetention with empty tiers; Push takes front() as the newest.
  for (const RetentionChoice& c : SelectRetention(names, config.LevelName, {}, "")) out.push_back(c.name);
  return out;
}

}  // namespace

// The checks run in order and the first match wins. Exit -1 with empty stderr is what Run leaves
// when the spawn itself failed, since a child killed by a signal gets "restic killed" instead.
std::string DescribeResticFailure(const ResticOutcome& o) {
  std::string what;
  const std::string& e = o.err;
  if (o.exit == -1 && e.empty())
    what = "无法运行 restic（请安装 Debian 的 restic 软件包）";
  else if (contains(e, "wrong password"))
    what = "仓库密码错误";
  else if (contains(e, "is there a repository at the following location") || contains(e, "repository does not exist") ||
           contains(e, "unable to open config file") || contains(e, "does not exist"))
    what = "仓库不存在（请先运行 hestrel offsite init）";
  else if (contains(e, "connection refused") || contains(e, "network is unreachable") || contains(e, "no route to host") ||
           contains(e, "connection closed") || contains(e, "connection reset") || contains(e, "broken pipe") ||
           contains(e, "timeout") || contains(e, "dial tcp") || contains(e, "unable to start the sftp session") || contains(e, "ssh: ") || contains(e, "subprocess ssh"))
    what = "网络不通或远端无法连接";
  else
    what = "restic 出错";
  // The detail is restic's last stderr line with control characters escaped, or the exit code when
  // stderr is blank.
  std::string detail = lastLine(e);
  if (detail.empty()) detail = Sprintf("退出码 %d", o.exit);
  return what + " (restic: " + EscapeControls(detail) + ")";
}

Status Offsite::Ready() const {
  if (config_.OffsiteRepository.empty())
    return Status::Error("没有设置异地仓库（config.json 的 offsiteRepository）。");
  std::string file = passwordFileOf(config_);
  if (file.empty()) return Status::Error("没有设置仓库密码文件（config.json 的 offsitePasswordFile）。");
  struct stat st;
  // stat follows symlinks, so a link to a regular file with a suitable mode passes.
  if (::stat(file.c_str(), &st) != 0) return Status::FromErrno("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("仓库密码文件不是普通文件: " + file);
  // Any group or other bit fails: 0600 and 0400 pass, 0640 is refused with the full mode shown.
  if ((st.st_mode & 077) != 0)
    return Status::Error(Sprintf("仓库密码文件 %s 的权限为 %04o，其他用户可读；请运行 chmod 600 %s", file.c_str(),
                                 st.st_mode & 07777, file.c_str()));
  return {};
}

std::vector<std::string> Offsite::CommonArgs() const {
  return {"--repo", config_.OffsiteRepository, "--password-file", passwordFileOf(config_), "--no-cache"};
}

std::string Offsite::workspaceTag() const { return "workspace=" + BaseName(CleanPath(RootDir())); }

ResticOutcome Offsite::Run(const std::vector<std::string>& args,
                           const std::function<void(std::string_view)>& line) const {
  ResticOutcome o;
  // Stays -1 until waitpid reports a normal exit, so each early return reads as not started.
  o.exit = -1;
  std::vector<std::string> all = CommonArgs();
  all.insert(all.end(), args.begin(), args.end());
  Result<Pipe> out = MakePipe(O_CLOEXEC);
  Result<Pipe> err = MakePipe(O_CLOEXEC);
  // stdin is /dev/null so restic cannot wait for input.
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out.ok() || !err.ok() || !devnull.valid()) {
    o.err = "pipe: " + std::string(std::strerror(errno));
    return o;
  }
  SpawnOptions options;
  options.fds = {{devnull.get(), STDIN_FILENO}, {out->write.get(), STDOUT_FILENO}, {err->write.get(), STDERR_FILENO}};
  options.env = childEnv();
  Result<pid_t> pid = Spawn(kResticProgram, all, options);
  // The parent's write ends are closed right after spawning; otherwise the read ends would never
  // reach end of file and the loop below would not end.
  out->write.reset();
  err->write.reset();
  devnull.reset();
  // A spawn failure returns exit -1 with empty err, which DescribeResticFailure reports as restic
  // not being runnable.
  if (!pid.ok()) return o;
  std::string pending;
  struct pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  int open = 2;
  char buf[16384];
  // Both pipes are drained together so restic is not blocked on a full stderr pipe while stdout is
  // read; a slot set to -1 is ignored by poll, and the loop ends when both reach end of file or an
  // error.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[k].fd = -1;
        --open;
        continue;
      }
      if (k == 1) {
        o.err.append(buf, static_cast<size_t>(n));
        continue;
      }
      o.out.append(buf, static_cast<size_t>(n));
      if (!line) continue;
      pending.append(buf, static_cast<size_t>(n));
      // Each complete line goes to line without its newline; a last line with no newline stays in
      // pending and reaches only o.out.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        line(std::string_view(pending).substr(0, nl));
    }
  }
  int status = 0;
  // Retried only on EINTR, so a signal does not leave the child unreaped.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death gives -1; with no stderr, err is filled so it is not taken for a failed spawn.
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (o.exit == -1 && o.err.empty()) o.err = "restic killed";
  return o;
}

Result<std::string> Offsite::Init(Reporter& reporter) {
  if (Status s = Ready(); !s.ok()) return s;
  reporter.Step("初始化异地仓库 " + EscapeControls(config_.OffsiteRepository) + " ...");
  ResticOutcome o = Run({"init"});
  if (o.exit == 0) return std::string("已创建异地仓库。");
  // An existing repository is told apart from other failures only by restic's stderr wording.
  if (!contains(o.err, "already exists") && !contains(o.err, "already initialized"))
    return Status::Error("初始化异地仓库失败: " + DescribeResticFailure(o));
  // An existing repository: it must open with our password.
  ResticOutcome c = Run({"cat", "config"});
  // cat config needs the password, so success shows the repository opens with it.
  if (c.exit != 0) return Status::Error("异地仓库已存在但无法打开: " + DescribeResticFailure(c));
  return std::string("异地仓库已存在，密码正确。");
}

Result<PushResult> Offsite::Push(const std::string& wanted, Reporter& reporter) {
  // Every Push failure goes through here: logged as OFFSITE-FAILED with the name, or "-" when none
  // was chosen, then wrapped in a message saying the local backup is unaffected.
  auto failed = [&](const std::string& name, const std::string& why) -> Status {
    PanelLog(config_, "OFFSITE-FAILED %s: %s", name.empty() ? "-" : name.c_str(), why.c_str());
    return Status::Error("异地备份失败（本地备份不受影响）: " + why);
  };
  if (Status s = Ready(); !s.ok()) return failed(wanted, s.message());
  std::string name = wanted;
  if (name.empty()) {
    std::vector<std::string> all = finishedBackups(config_);
    if (all.empty()) return failed("", "没有可发送的备份。");
    name = all.front();
  }
  std::string dir = JoinPath(config_.BackupsDir(), name);
  // The name, given or chosen, must pass IsPlainName, not be a staging name, and be a real
  // directory under BackupsDir().
  if (!IsPlainName(name) || IsBackupStaging(name) || !isDir(dir))
    return failed(name, "没有这个备份: " + EscapeControls(name));
  Result<std::optional<Manifest>> manifest = ReadManifest(dir);
  // A backup without a readable manifest is refused; Pull relies on that manifest to verify what
  // comes back.
  if (!manifest.ok() || !manifest->has_value()) return failed(name, "备份没有完整的校验清单，不发送: " + name);
  reporter.Step("发送 " + name + " 到异地仓库 ...");
  PushResult result{.backup = name};
  // These tags are what List, Forget and Pull later select and read; "--" ends the options so dir
  // is always taken as a path.
  ResticOutcome o = Run({"backup", "--json", "--tag", "hestrel", "--tag", workspaceTag(), "--tag",
                         "world=" + config_.LevelName, "--tag", "backup=" + name, "--", dir},
                        [&](std::string_view text) {
                          // Parsed without exceptions; a line that is not a JSON object is
                          // skipped.
                          nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                          if (!j.is_object()) return;
                          std::string type = j.value("message_type", "");
                          if (type == "status") {
                            reporter.Progress(j.value("bytes_done", uint64_t{0}), j.value("total_bytes", uint64_t{0}),
                                              j.value("seconds_elapsed", 0.0));
                          } else if (type == "summary") {
                            result.snapshot = j.value("snapshot_id", "");
                            result.filesNew = j.value("files_new", uint64_t{0});
                            result.filesChanged = j.value("files_changed", uint64_t{0});
                            result.filesUnmodified = j.value("files_unmodified", uint64_t{0});
                            result.dataAdded = j.value("data_added", uint64_t{0});
                            result.bytesProcessed = j.value("total_bytes_processed", uint64_t{0});
                          }
                        });
  reporter.EndProgress();
  // Exit 0 is not enough: without a summary line carrying snapshot_id the push counts as failed.
  if (o.exit != 0 || result.snapshot.empty()) return failed(name, DescribeResticFailure(o));
  // The log carries the first 8 characters of the snapshot id and the bytes added.
  PanelLog(config_, "OFFSITE %s %s (+%s)", name.c_str(), result.snapshot.substr(0, 8).c_str(),
           gib(result.dataAdded).c_str());
  return result;
}

Result<std::vector<OffsiteSnapshot>> Offsite::List() {
  if (Status s = Ready(); !s.ok()) return s;
  // The comma list in one --tag needs both tags, so only this workspace's hestrel snapshots come
  // back.
  ResticOutcome o = Run({"snapshots", "--json", "--tag", "hestrel," + workspaceTag()});
  if (o.exit != 0) return Status::Error("无法列出异地快照: " + DescribeResticFailure(o));
  nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
  std::vector<OffsiteSnapshot> out;
  // Output that is not a JSON array gives an empty list, not an error.
  if (!j.is_array()) return out;
  for (const nlohmann::json& s : j) {
    if (!s.is_object()) continue;
    OffsiteSnapshot snap{.id = s.value("id", ""), .shortId = s.value("short_id", ""), .time = s.value("time", "")};
    if (s.contains("tags") && s["tags"].is_array())
      for (const nlohmann::json& t : s["tags"]) {
        if (!t.is_string()) continue;
        std::string tag = t.get<std::string>();
        // 7 and 6 are the lengths of "backup=" and "world=".
        if (tag.starts_with("backup=")) snap.backup = tag.substr(7);
        if (tag.starts_with("world=")) snap.world = tag.substr(6);
      }
    if (s.contains("paths") && s["paths"].is_array())
      for (const nlohmann::json& p : s["paths"])
        if (p.is_string()) snap.paths.push_back(p.get<std::string>());
    out.push_back(std::move(snap));
  }
  return out;
}

Result<std::string> Offsite::Check(const std::string& subset, Reporter& reporter) {
  if (Status s = Ready(); !s.ok()) return s;
  reporter.Step("检查异地仓库 ...");
  std::vector<std::string> args = {"check"};
  if (!subset.empty()) args.push_back("--read-data-subset=" + subset);
  ResticOutcome o = Run(args);
  if (o.exit != 0) return Status::Error("异地仓库检查未通过: " + DescribeResticFailure(o));
  return std::string("异地仓库完好。");
}

Result<std::string> Offsite::Pull(const std::string& snapshot, Reporter& reporter) {
  Result<std::vector<OffsiteSnapshot>> all = List();
  if (!all.ok()) return all.status();
  const OffsiteSnapshot* found = nullptr;
  for (const OffsiteSnapshot& s : *all)
    if (!snapshot.empty() && (s.id == snapshot || s.shortId == snapshot || s.id.starts_with(snapshot))) found = &s;
  if (!found) return Status::Error("异地仓库中没有这个快照: " + EscapeControls(snapshot));
  const std::string& name = found->backup;
  // The path is joined to a folder of ours: only a plain absolute one.
  if (!IsBackupOf(found->world, name) || found->paths.size() != 1 || !found->paths[0].starts_with("/") ||
      CleanPath(found->paths[0]) != found->paths[0])
    return Status::Error("快照 " + found->shortId + " 不是 hestrel 发送的备份。");
  std::string backups = config_.BackupsDir();
  std::string target = JoinPath(backups, kBackupStaging + std::string("pull-") + name);
  struct stat st;
  // lstat, so even a dangling symlink with the backup's name blocks the pull.
  if (::lstat(JoinPath(backups, name).c_str(), &st) == 0)
    return Status::Error("本地已有备份 " + name + "，无需取回。");
  if (Status s = MkdirAll(backups); !s.ok()) return s;
  std::error_code ec;
  // Leftovers of an earlier pull are removed before the folder is made afresh with mode 0700.
  std::filesystem::remove_all(target, ec);
  if (Status s = MakeRealDir(target, 0700); !s.ok()) return s;
  auto cleanup = [&] { std::filesystem::remove_all(target, ec); };
  reporter.Step("取回快照 " + found->shortId + " (" + name + ") ...");
  ResticOutcome o = Run({"restore", found->id, "--target", target});
  if (o.exit != 0) {
    cleanup();
    return Status::Error("取回失败: " + DescribeResticFailure(o));
  }
  // restic puts the backup back under its whole original path.
  std::string restored = JoinPath(target, found->paths[0]);
  std::string staged = JoinPath(backups, kBackupStaging + name);
  std::filesystem::remove_all(staged, ec);
  // Only the backup folder moves to the staged name; the rest of the restored tree goes with
  // cleanup().
  if (!isDir(restored) || ::rename(restored.c_str(), staged.c_str()) != 0) {
    cleanup();
    return Status::Error("取回失败: 快照中没有备份文件夹 " + found->paths[0]);
  }
  cleanup();
  reporter.Step("校验 " + name + " ...");
  Result<std::optional<Manifest>> manifest = ReadManifest(staged);
  Status bad;
  if (!manifest.ok())
    bad = manifest.status();
  else if (!manifest->has_value())
    bad = Status::Error("快照中的备份没有校验清单");
  // Each check runs only if the earlier ones passed, and the first failure is the one reported.
  if (bad.ok()) {
    Result<VerifyReport> report = VerifyTree(staged, **manifest, false);
    if (!report.ok())
      bad = report.status();
    else if (!report->problems.empty())
      bad = Status::Error(Sprintf("取回的备份与校验清单不符（%zu 个文件），例如 ", report->problems.size()) +
                          DescribeProblem(report->problems.front()));
  }
  // The staged tree is synced to disk before it gets its final name.
  if (bad.ok()) bad = SyncDir(staged, true);
  if (bad.ok()) {
    // RenameNoReplace keeps a backup that appeared under the name meanwhile; its errno becomes the
    // error.
    int err = RenameNoReplace(staged, JoinPath(backups, name));
    if (err != 0) bad = Status::FromErrno("rename", staged, err);
  }
  // Any failure removes the staged copy, so no unverified folder stays in backups/.
  if (!bad.ok()) {
    std::filesystem::remove_all(staged, ec);
    return Status::Wrap("取回失败", bad);
  }
  // Syncing backups/ makes the new entry durable.
  SyncDir(backups, false);
  PanelLog(config_, "OFFSITE-PULL %s %s", found->shortId.c_str(), name.c_str());
  return name;
}

Result<std::string> Offsite::Forget(const RetentionTiers& tiers, Reporter& reporter) {
  if (Status s = Ready(); !s.ok()) return s;
  if (!tiers.any()) return Status::Error("没有设置保留规则（--keep、--keep-hourly、--keep-daily、--keep-weekly 或 --keep-monthly）。");
  // Grouping by host and filtering on the hestrel, workspace and world tags keep other worlds' and
  // workspaces' snapshots out of these rules.
  std::vector<std::string> args = {"forget", "--prune", "--group-by", "host",
                                   "--tag", "hestrel," + workspaceTag() + ",world=" + config_.LevelName};
  // Only positive counts become flags.
  auto add = [&](const char* flag, int64_t n, const char* unit) {
    if (n > 0) {
      args.push_back(flag);
      args.push_back(std::to_string(n) + unit);
    }
  };
  add("--keep-last", tiers.last, "");
  add("--keep-within-hourly", tiers.hourly, "h");
  add("--keep-within-daily", tiers.daily, "d");
  // Weeks go to restic as days: weekly 4 becomes "28d".
  add("--keep-within-weekly", tiers.weekly * 7, "d");
  add("--keep-within-monthly", tiers.monthly, "m");
  reporter.Step("清理异地快照 ...");
  ResticOutcome o = Run(args);
  if (o.exit != 0) return Status::Error("清理异地快照失败: " + DescribeResticFailure(o));
  PanelLog(config_, "OFFSITE-FORGET %s", config_.LevelName.c_str());
  // restic's standard output is returned as the report.
  return o.out;
}
