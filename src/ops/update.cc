/*
 * Updates the installed server core and can undo the last update. UpdateServer downloads the
 * target jar next to the installed one, backs up the worlds when needed, and stops the server. It
 * then saves config.json naming the new jar and proves the new server with startAndProve (ready
 * line plus a status ping naming the version). If that proof fails, it stops whatever runs, writes
 * the saved config.json bytes back, removes the new jar and restores the backup when the game
 * version changed. On success keepPrevious moves the old jar into the updates folder and
 * writeRecord stores the record that readRecord later gives RollbackUpdate. Every wait goes
 * through pause, so request.sleep can shorten them.
 */
#include "ops/update.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "ops/backup.h"
#include "ops/restart.h"
#include "ops/restore.h"
#include "ops/start.h"
#include "server/hang_watch.h"
#include "server/hang_watcher.h"
#include "server/status_ping.h"
#include "services/core_download.h"
#include "workspace/panel_log.h"
#include "world/backup.h"
#include "world/copy.h"
#include "world/manifest.h"

namespace {

// One record per workspace: each successful update overwrites it and a finished rollback deletes
// it.
constexpr char kRecordFile[] = "last-update.json";
// How often the new server is looked at while it comes up.
constexpr std::chrono::milliseconds kPollInterval{250};
// How long a countdown's stop may take beyond the countdown itself.
constexpr std::chrono::seconds kCountdownStopGrace{60};

// Rebuilt on each call, so it always follows the current RootDir.
std::string updatesDir() { return JoinPath(RootDir(), kUpdatesDir); }

// The backup and the restore ask the operator; the update asked once already.
class AgreeingReporter : public Reporter {
 public:
  // Forwards everything to the wrapped reporter, with steps and details one level deeper so nested
  // operations read as part of the update.
  explicit AgreeingReporter(Reporter& inner) : inner_(inner) {}
  void Step(std::string_view text, int depth) override { inner_.Step(text, depth + 1); }
  void Detail(std::string_view text, int depth) override { inner_.Detail(text, depth + 1); }
  void Note(std::string_view text) override { inner_.Note(text); }
  void Progress(uint64_t done, uint64_t total, double seconds) override {
    inner_.Progress(done, total, seconds);
  }
  void EndProgress() override { inner_.EndProgress(); }
  // Answers yes to any question, whatever its default, so the nested backup and restore never ask
  // the operator again.
  bool Confirm(std::string_view, bool) override { return true; }

 private:
  Reporter& inner_;
};

// request.sleep replaces the real sleep when set.
void pause(const UpdateRequest& request, std::chrono::milliseconds d) {
  if (request.sleep)
    request.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// The name a kept jar gets: what it is, in the services' words.
std::string keptName(const InstalledCore& core) {
  // Without a build, or for a Fabric core without an installer, the name is core-version.jar; for
  // example vanilla 1.21.4 with no build is kept as "vanilla-1.21.4.jar".
  CoreSource named{
      .core = core.core, .version = core.version, .build = core.build, .installer = core.installer};
  if (core.build.empty() || (core.core == "fabric" && core.installer.empty()))
    return core.core + "-" + core.version + ".jar";
  return named.FileName();
}

// Touches only the jar and the core fields; memory, port and the other settings stay as they were.
void applyCore(Config* config, const std::string& jar, const InstalledCore& core) {
  config->ServerJar = jar;
  config->Core = core.core;
  config->MCVersion = core.version;
  config->CoreBuild = core.build;
  config->CoreInstaller = core.installer;
}

// The game version as a word of the ping's version name ("Paper 1.21.4").
bool namesVersion(const std::string& name, const std::string& version) {
  // Tries each occurrence of `version` and accepts one only when the characters around it are not
  // letters, digits, dots or hyphens. So "1.21" does not match inside "Paper 1.21.4", because a
  // dot follows it, while "1.21.4" does. Advancing by one character also tries overlapping
  // occurrences.
  size_t at = 0;
  while ((at = name.find(version, at)) != std::string::npos) {
    auto boundary = [](char c) {
      return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    };
    bool before = at == 0 || boundary(name[at - 1]);
    size_t end = at + version.size();
    bool after = end == name.size() || boundary(name[end]);
    if (before && after) return true;
    ++at;
  }
  return false;
}

// Waits for the server just started to print its ready line and to answer
// the status ping with `version`.
Status proveUp(const Config& config, ServerControl& server, uint64_t mark, const std::string& version,
               const UpdateRequest& request) {
  // A configured timeout of zero or less still waits one second.
  const auto limit = std::chrono::seconds(std::max<int64_t>(config.UpdateReadyTimeoutSeconds, 1));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ready = false;
  std::string answered;
  uint16_t port = ConfiguredServerPort(config);
  while (true) {
    // The state is checked on every pass, so a server that exits fails at once instead of waiting
    // out the deadline.
    ServerState state = server.State();
    if (state.kind != ServerState::Kind::Running) return Status::Error("新服务端启动后退出了");
    // ConsoleAfter moves `mark` on, so each line is read once; `ready` stays true once a ready
    // line is seen.
    for (const std::string& line : server.ConsoleAfter(&mark))
      if (IsDoneLine(line)) ready = true;
    if (ready) {
      // The ping is only tried after the ready line, and each attempt may take up to 1.5 s. A
      // reply naming another version is remembered for the error message.
      Result<StatusPingReply> ping = StatusPing("127.0.0.1", port, std::chrono::milliseconds(1500));
      if (ping.ok() && namesVersion(ping->version, version)) return {};
      if (ping.ok()) answered = ping->version;
    }
    // The deadline is checked after an attempt, so at least one pass happens even with a short
    // limit.
    if (std::chrono::steady_clock::now() >= deadline) break;
    pause(request, kPollInterval);
  }
  // The error names the stage that failed: no ready line at all, a reply with another version, or
  // no reply.
  std::string why = Sprintf("新服务端未在 %lld 秒内就绪", static_cast<long long>(limit.count()));
  if (!ready) return Status::Error(why + "（没有出现启动完成的输出）");
  if (!answered.empty()) return Status::Error(why + "（状态查询报告的版本是 " + answered + "）");
  return Status::Error(why + "（状态查询没有回答）");
}

// Starts the server of `config` and proves it came up.
Status startAndProve(const Config& config, ServerControl& server, Reporter& reporter,
                     const std::string& version, const UpdateRequest& request) {
  // Moves the mark past the console seen so far, so a ready line left from an earlier run cannot
  // prove this start.
  uint64_t mark = 0;
  server.ConsoleAfter(&mark);
  reporter.Step(kStartingText);
  if (Status s = StartServer(config, server, reporter); !s.ok()) return Status::Error(StartFailure(s));
  reporter.Step("等待服务器就绪并回答状态查询...");
  return proveUp(config, server, mark, version, request);
}

// Stops whatever the server is doing (a run, a crash restart's pause).
void stopAny(const Config& config, ServerControl& server, Reporter& reporter, const UpdateRequest& request) {
  // Any state other than Stopped counts, including a crash restart's pause. There are up to three
  // stops, each followed by up to 20 polls of 250 ms, which is 5 s. A stop's own result is ignored
  // because the state decides.
  for (int i = 0; i < 3 && server.State().kind != ServerState::Kind::Stopped; ++i) {
    (void)StopServer(config, server, reporter);
    for (int j = 0; j < 20 && server.State().kind != ServerState::Kind::Stopped; ++j)
      pause(request, kPollInterval);
  }
}

// The stop before the switch: a countdown when players are online and one was asked for.
Status stopForUpdate(const Config& config, ServerControl& server, Reporter& reporter,
                     const UpdateRequest& request) {
  // The countdown is only used when one was asked for and the ping answers with players online; a
  // failed ping or an empty server falls back to a plain stop.
  if (request.countdown > 0) {
    Result<StatusPingReply> ping =
        StatusPing("127.0.0.1", ConfiguredServerPort(config), std::chrono::milliseconds(1500));
    if (ping.ok() && ping->online > 0) {
      reporter.Step(Sprintf("有 %d 名玩家在线，%lld 秒后关闭服务器...", ping->online,
                            static_cast<long long>(request.countdown)));
      // A countdown of 30 sends "stop 30"; the server must then be gone within 30 + 60 = 90 s.
      if (Status s = server.Countdown("stop " + std::to_string(request.countdown)); !s.ok()) return s;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(request.countdown) + kCountdownStopGrace;
      while (server.IsRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return Status::Error("倒计时结束后服务器仍未关闭");
        pause(request, kPollInterval);
      }
      return {};
    }
  }
  return StopServer(config, server, reporter);
}

// The last update, as RollbackUpdate needs it.
struct UpdateRecord {
  std::string fromJar;  // the configured jar's name before the update
  std::string keptJar;  // its name in the updates folder
  InstalledCore from;
  std::string toJar;
  InstalledCore to;
  std::string backup;
};

nlohmann::json coreJson(const InstalledCore& c) {
  return {{"core", c.core}, {"version", c.version}, {"build", c.build}, {"installer", c.installer}};
}

// Written whole with ReplaceFile, so a reader sees either the old record or the new one.
Status writeRecord(const UpdateRecord& r) {
  nlohmann::json doc = {{"fromJar", r.fromJar}, {"keptJar", r.keptJar}, {"from", coreJson(r.from)},
                        {"toJar", r.toJar},     {"to", coreJson(r.to)}, {"backup", r.backup}};
  return ReplaceFile(JoinPath(updatesDir(), kRecordFile), doc.dump(2) + "\n", 0644);
}

// A missing file means no update to undo (an empty value); other read errors are passed on. Any
// missing or mistyped field throws and is reported as an invalid record.
Result<std::optional<UpdateRecord>> readRecord() {
  int err = 0;
  Result<std::string> text = ReadFile(JoinPath(updatesDir(), kRecordFile), &err);
  if (!text.ok()) {
    if (err == ENOENT) return std::optional<UpdateRecord>();
    return text.status();
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(*text);
    auto core = [](const nlohmann::json& j) {
      return InstalledCore{j.at("core").get<std::string>(), j.at("version").get<std::string>(),
                           j.at("build").get<std::string>(), j.at("installer").get<std::string>()};
    };
    UpdateRecord r{doc.at("fromJar").get<std::string>(),
                   doc.at("keptJar").get<std::string>(),
                   core(doc.at("from")),
                   doc.at("toJar").get<std::string>(),
                   core(doc.at("to")),
                   doc.at("backup").get<std::string>()};
    // The names are joined onto folders by keepPrevious and RollbackUpdate, so each must be a
    // plain name; the backup may be empty, meaning none was taken.
    if (!IsPlainName(r.fromJar) || !IsPlainName(r.keptJar) || !IsPlainName(r.toJar) ||
        (!r.backup.empty() && !IsPlainName(r.backup)))
      return Status::Error("更新记录无效");
    return std::optional<UpdateRecord>(std::move(r));
  } catch (const nlohmann::json::exception&) {
    return Status::Error("更新记录无效");
  }
}

// Keeps the previous jar (moved into the updates folder) and removes the
// jars kept before it.
Status keepPrevious(const Config& config, const std::string& jar, const std::string& kept) {
  // The rename moves the jar out of the servers folder. Then every other .jar in the updates
  // folder is removed, ignoring failures, so one previous jar is kept; the record file is not a
  // .jar and stays.
  if (Status s = MkdirAll(updatesDir()); !s.ok()) return s;
  std::string to = JoinPath(updatesDir(), kept);
  if (std::rename(JoinPath(config.ServersDir(), jar).c_str(), to.c_str()) != 0)
    return Status::Error("无法保留旧的服务端文件: " + std::string(std::strerror(errno)));
  Result<std::vector<DirEntry>> entries = listDir(updatesDir());
  if (!entries.ok()) return entries.status();
  for (const DirEntry& e : *entries)
    if (!e.dir && e.name != kept && e.name.ends_with(".jar"))
      ::unlink(JoinPath(updatesDir(), e.name).c_str());
  return {};
}

Status restoreBackup(const Config& config, ServerControl& server, Reporter& reporter,
                     const std::string& name) {
  reporter.Step("恢复更新前的备份 " + name + " ...");
  AgreeingReporter agreeing(reporter);
  // The chooser ignores the listing and always picks `name`; a result other than kDone means that
  // backup was not found.
  auto choose = [&](const std::vector<BackupListing>&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(name);
  };
  Result<Restored> r = Restore(config, server, agreeing, choose);
  if (!r.ok()) return r.status();
  if (*r != Restored::kDone) return Status::Error("没有找到备份 " + name);
  return {};
}

}  // namespace

// Known core ids get display names and others are shown as they are; the build is labelled as the
// loader for Fabric and as the build otherwise.
std::string CoreWords(const InstalledCore& core) {
  std::string name = core.core == "paper"     ? "Paper"
                     : core.core == "vanilla" ? "原版"
                     : core.core == "fabric"  ? "Fabric"
                                              : core.core;
  std::string out = name + " " + core.version;
  if (!core.build.empty()) out += (core.core == "fabric" ? "（加载器 " : "（构建 ") + core.build + "）";
  return out;
}

Result<UpdateDone> UpdateServer(const Config& config, ServerControl& server, Reporter& reporter,
                                const UpdateRequest& request) {
  if (!config.Initialized || config.ServerJar.empty())
    return Status::Error("尚未安装服务端，请先运行开服向导");
  UpdateDone done;
  done.from = InstalledCoreOf(config);
  if (done.from.core.empty() || done.from.version.empty())
    return Status::Error("无法得知已安装的核心和游戏版本，无法更新");
  // An empty requested version keeps the installed one, so only the build can change.
  const std::string version = request.version.empty() ? done.from.version : request.version;
  Result<CoreSource> source = findCoreSource(config, done.from.core, version, request.build, reporter);
  if (!source.ok()) return source.status();
  done.to = InstalledCore{source->core, source->version, source->build, source->installer};
  if (done.to.version == done.from.version && done.to.build == done.from.build) {
    done.outcome = UpdateDone::Outcome::kUpToDate;
    return done;
  }
  const bool versionChanges = done.to.version != done.from.version;
  // CompareDotted orders dotted versions: going from 1.21.1 to 1.20.6 is refused without force.
  // With force the version still changes, so a backup is taken first.
  if (CompareDotted(done.to.version, done.from.version) < 0 && !request.force)
    return Status::Error("拒绝降级: 已安装 " + done.from.version + "，目标 " + done.to.version +
                         "。世界存档被新版本转换后无法转换回旧版本；确需降级请加 --force（会先备份存档）");
  std::string question = "将 " + CoreWords(done.from) + " 更新为 " + CoreWords(done.to) +
                         (versionChanges ? "（游戏版本改变，世界将被转换，会先备份）" : "") + "，确定?";
  if (!reporter.Confirm(question)) {
    done.outcome = UpdateDone::Outcome::kDeclined;
    return done;
  }

  // The new jar beside the installed one; nothing is switched until it is complete and verified.
  const std::string newJar = source->FileName();
  // The download would otherwise write over the jar config.json still names.
  if (newJar == config.ServerJar) return Status::Error("新旧服务端文件同名: " + newJar);
  const std::string newPath = JoinPath(config.ServersDir(), newJar);
  if (Status s = fetchCoreSource(*source, newPath, reporter); !s.ok())
    return Status::Wrap("下载失败，未作任何更改", s);
  // Each failure before the switch removes the downloaded jar, leaving the servers folder as it
  // was.
  auto dropNew = [&] { ::unlink(newPath.c_str()); };

  const bool running = server.IsRunning();
  // A backup is taken when the server runs or the version changes. With no worlds, done.backup
  // stays empty, which later turns off the restore on a rollback.
  if (running || versionChanges) {
    if (worldDirs(config).worlds.empty()) {
      reporter.Note("没有世界存档，跳过备份。");
    } else {
      reporter.Step("更新前备份存档...");
      AgreeingReporter agreeing(reporter);
      Result<std::optional<BackupMade>> made =
          Backup(config, server, agreeing, {.now = request.now, .keep = config.BackupKeep});
      // A backup that finishes without a result counts as cancelled and cancels the update too.
      if (!made.ok() || !made->has_value()) {
        dropNew();
        return Status::Error("备份失败，已取消更新: " + (made.ok() ? std::string("已取消") : made.message()));
      }
      done.backup = (*made)->name;
      reporter.Step("已备份: " + done.backup);
    }
  }
  if (running) {
    if (Status s = stopForUpdate(config, server, reporter, request); !s.ok()) {
      dropNew();
      return Status::Wrap("无法关闭服务器，已取消更新", s);
    }
  }

  // config.json as it is, to be put back byte for byte on a rollback.
  Result<std::string> before = ReadFile(ConfigFile());
  // The switch builds on config.json as it is on disk now, not on the `config` passed in.
  Result<Config> current = LoadConfig();
  if (!before.ok() || !current.ok()) {
    dropNew();
    // The server was stopped above, so it is started again when it ran.
    if (running) (void)StartServer(config, server, reporter);
    return Status::Error("无法读取 config.json，已取消更新: " +
                         (before.ok() ? current.message() : before.message()));
  }
  Config updated = *current;
  applyCore(&updated, newJar, done.to);
  reporter.Step("切换到 " + newJar + " ...");
  if (Status s = updated.Save(); !s.ok()) {
    dropNew();
    if (running) (void)StartServer(*current, server, reporter);
    return Status::Wrap("无法写入 config.json，已取消更新", s);
  }
  PanelLog(config, "UPDATE %s -> %s", CoreWords(done.from).c_str(), CoreWords(done.to).c_str());

  Status up = startAndProve(updated, server, reporter, done.to.version, request);
  if (!up.ok()) {
    // Back to what was there: the previous jar and settings, and the worlds
    // the failed start may have half converted.
    reporter.Step("更新失败，正在回滚: " + up.message());
    // The failed start may leave the server running, exited or in a crash pause, so stopAny runs
    // before the files change. The new jar is removed only after config.json is back, so the
    // config never names a missing jar.
    stopAny(updated, server, reporter, request);
    Status undo = ReplaceFile(ConfigFile(), *before, 0644, RootDir());
    if (undo.ok()) dropNew();
    // The worlds are restored only when the game version changed and a backup exists; a build-only
    // update does not convert them.
    if (undo.ok() && versionChanges && !done.backup.empty())
      undo = restoreBackup(*current, server, reporter, done.backup);
    PanelLog(config, "ROLLBACK %s -> %s: %s", CoreWords(done.to).c_str(), CoreWords(done.from).c_str(),
             up.message().c_str());
    if (!undo.ok()) return Status::Error("更新失败（" + up.message() + "），回滚也失败了: " + undo.message());
    std::string restarted;
    // The previous server is started only when it ran before; how that went is added to the error.
    if (running) {
      Status old = startAndProve(*current, server, reporter, done.from.version, request);
      restarted = old.ok() ? "，旧服务端已重新启动" : "，但旧服务端启动失败: " + old.message();
    }
    return Status::Error("更新失败，已回滚到 " + CoreWords(done.from) + ": " + up.message() + restarted);
  }

  // The start only proved the new jar, so a server that was stopped before is stopped again.
  if (!running) {
    reporter.Step("更新前服务器未运行，重新关闭...");
    if (Status s = StopServer(updated, server, reporter); !s.ok())
      reporter.Note("注意: 关闭失败: " + s.message());
  }
  UpdateRecord record{config.ServerJar, keptName(done.from), done.from, newJar, done.to, done.backup};
  // If keeping the previous jar fails, no record is written, so no manual rollback is possible.
  // Both failures are only warnings: the update has already succeeded.
  if (Status s = keepPrevious(config, record.fromJar, record.keptJar); !s.ok()) {
    reporter.Note("注意: " + s.message());
  } else if (Status w = writeRecord(record); !w.ok()) {
    reporter.Note("注意: 无法记录本次更新，不能手动回滚: " + w.message());
  }
  return done;
}

Result<bool> RollbackUpdate(const Config& config, ServerControl& server, Reporter& reporter,
                            const UpdateRequest& request) {
  Result<std::optional<UpdateRecord>> read = readRecord();
  if (!read.ok()) return read.status();
  if (!read->has_value()) return Status::Error("没有可回滚的更新");
  const UpdateRecord& r = **read;
  // The rollback only undoes the update while config.json still names the jar that update
  // installed.
  if (config.ServerJar != r.toJar)
    return Status::Error("当前服务端已不是上次更新安装的 " + r.toJar + "，无法回滚");
  const std::string kept = JoinPath(updatesDir(), r.keptJar);
  // The kept jar is checked before the question, so the operator is never asked about a rollback
  // that cannot run.
  if (Status s = CheckJarFile(kept); !s.ok()) return Status::Wrap("保留的旧服务端不可用", s);
  const bool versionChanged = r.from.version != r.to.version;
  const bool restore = versionChanged && !r.backup.empty();
  std::string question = "回滚到 " + CoreWords(r.from) +
                         (restore ? "，并恢复更新前的备份 " + r.backup + "（之后的游戏进度将丢失）" : "") +
                         "，确定?";
  // Confirm's second argument is whether the backup will replace the worlds.
  if (!reporter.Confirm(question, restore)) return false;

  const bool running = server.IsRunning();
  if (running)
    if (Status s = StopServer(config, server, reporter); !s.ok()) return Status::Wrap("无法关闭服务器", s);
  const std::string oldPath = JoinPath(config.ServersDir(), r.fromJar);
  // EEXIST means a jar of that name is already in the servers folder. If its hash matches the kept
  // one, the kept copy is removed and the rollback goes on; otherwise it refuses.
  if (int err = RenameNoReplace(kept, oldPath); err == EEXIST) {
    // Put back by an earlier rollback that stopped short: the same jar.
    Result<std::string> a = HashFile(kept), b = HashFile(oldPath);
    if (!a.ok() || !b.ok() || *a != *b)
      return Status::Error("servers 中已有另一个 " + r.fromJar + "，无法回滚");
    ::unlink(kept.c_str());
  } else if (err != 0) {
    return Status::Error("无法放回旧的服务端文件: " + std::string(std::strerror(err)));
  }
  Result<Config> current = LoadConfig();
  if (!current.ok()) return current.status();
  // Only the jar and core fields go back; other settings changed since the update are kept.
  Config back = *current;
  applyCore(&back, r.fromJar, r.from);
  reporter.Step("切换回 " + r.fromJar + " ...");
  if (Status s = back.Save(); !s.ok()) return Status::Wrap("无法写入 config.json", s);
  // The restore runs after config.json names the old jar, so the restored worlds go with the old
  // server.
  if (restore)
    if (Status s = restoreBackup(back, server, reporter, r.backup); !s.ok()) return s;
  ::unlink(JoinPath(config.ServersDir(), r.toJar).c_str());
  ::unlink(JoinPath(updatesDir(), kRecordFile).c_str());
  PanelLog(config, "ROLLBACK %s -> %s", CoreWords(r.to).c_str(), CoreWords(r.from).c_str());
  // The old server is proved against its own game version.
  if (running)
    if (Status s = startAndProve(back, server, reporter, r.from.version, request); !s.ok())
      return Status::Wrap("已回滚，但服务器启动失败", s);
  return true;
}
