/*
 * Serves the web panel's requests: each handler checks the JSON body on the calling thread and
 * answers a malformed one at once with 400, then moves the work that touches the server or files
 * onto OffIoThread, where the JsonReply is called. Commands, countdowns, players and settings
 * answer with their result. Begin instead claims the shared ActionFeed for a long action, answers
 * 202, and lets a run* method report lines and end it with Finish. Settings are reread through
 * CurrentConfig where the current files matter, with config_ as the fallback.
 */
#include "web/actions.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "base/output.h"
#include "base/text.h"
#include "base/thread.h"
#include "ops/backup.h"
#include "ops/offsite.h"
#include "ops/restart.h"
#include "ops/restore.h"
#include "ops/players.h"
#include "ops/send.h"
#include "ops/settings.h"
#include "ops/start.h"
#include "server/countdown.h"
#include "server/server_manager.h"
#include "web/panel_reporter.h"
#include "workspace/panel_log.h"
#include "world/backup.h"

using json = nlohmann::json;

namespace {

// Control characters shown as '?', so a logged command stays one line.
std::string oneLine(std::string_view s, size_t max) {
  // Cuts at max bytes first, maps bytes below 0x20 and DEL to '?', and appends "..." only when
  // something was cut; a 250-byte line with max 200 logs 200 characters plus "...".
  std::string out;
  for (char c : s.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > max) out += "...";
  return out;
}

}  // namespace

// Reads the config files again on each call, so settings saved since the panel started apply; if
// loading fails, the given config is returned unchanged.
Config CurrentConfig(const Config& fallback) {
  Result<Config> loaded = LoadConfig();
  return loaded.ok() ? *loaded : fallback;
}

// The current backups' names, empty when listing fails; Begin accepts a restore only for a name in
// this list.
std::vector<std::string> BackupNames(const Config& config) {
  std::vector<std::string> names;
  Result<std::vector<BackupListing>> listing = ListBackups(config, false);
  if (listing.ok())
    for (BackupListing& b : *listing) names.push_back(std::move(b.name));
  return names;
}

void PanelActions::SendCommand(const json& body, const std::string& peer, JsonReply answer) {
  if (!body.contains("line") || !body["line"].is_string())
    return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
  std::string line = body["line"];
  // A non-empty reason from CommandRefusal rejects the line with 400 before any thread is used.
  if (std::string why = CommandRefusal(line); !why.empty())
    return answer(http::status::bad_request, json{{"error", why}});
  // The lambda holds its own copies of line, peer, answer and config_, so it can run after this
  // call returns.
  OffIoThread([line, peer, answer, config = config_] {
    PanelLog(config, "WEB    %s 命令 %s", peer.c_str(), oneLine(line, 200).c_str());
    Status s = SendConsoleCommand(ServerManager::Instance(), line);
    if (!s.ok()) return answer(http::status::conflict, json{{"error", s.message()}});
    answer(http::status::ok, json{{"ok", true}});
  });
}

void PanelActions::Countdown(const json& body, const std::string& peer, JsonReply answer) {
  std::string request;
  std::string done;
  // "cancel": true wins over any "what" and "seconds" in the same body.
  if (body.value("cancel", false) == true) {
    request = "cancel";
    done = "已取消倒计时，已通知玩家。";
  } else {
    std::string what = body.contains("what") && body["what"].is_string() ? body["what"].get<std::string>() : "";
    if ((what != "stop" && what != "restart") || !body.contains("seconds") ||
        !body["seconds"].is_number_integer())
      return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
    int64_t seconds = body["seconds"];
    // Accepts only 1 to kMaxCountdownSeconds; {"what":"restart","seconds":90} becomes the request
    // "restart 90".
    if (seconds < 1 || seconds > kMaxCountdownSeconds)
      return answer(http::status::bad_request,
                    json{{"error", Sprintf("倒计时秒数应为 1 到 %lld", static_cast<long long>(kMaxCountdownSeconds))}});
    request = what + " " + std::to_string(seconds);
    done = Sprintf("已开始倒计时：%s后%s，已通知玩家。", CountdownWords(std::chrono::seconds(seconds)).c_str(),
                   what == "stop" ? "关闭" : "重启");
  }
  OffIoThread([request, done, peer, answer, config = config_] {
    PanelLog(config, "WEB    %s 倒计时 %s", peer.c_str(), request.c_str());
    Status s = ServerManager::Instance().Countdown(request);
    if (!s.ok()) return answer(http::status::conflict, json{{"error", s.message()}});
    answer(http::status::ok, json{{"ok", true}, {"message", done}});
  });
}

void PanelActions::Players(JsonReply answer) {
  // The config is loaded while the capture is built, on the calling thread, before the hop.
  OffIoThread([answer, config = CurrentConfig(config_)] {
    ServerManager& manager = ServerManager::Instance();
    // Stays JSON null while the server is not running; when the listing fails, note carries its
    // message instead.
    json online = nullptr;
    std::string note;
    if (manager.IsRunning()) {
      Result<OnlinePlayers> p = ListOnlinePlayers(manager);
      if (p.ok())
        online = json{{"online", p->online}, {"max", p->max}, {"names", p->names}};
      else
        note = p.message();
    }
    answer(http::status::ok, json{{"online", online},
                                  {"note", note},
                                  {"whitelist", PlayerFileNames(config, "whitelist.json")},
                                  {"ops", PlayerFileNames(config, "ops.json")},
                                  {"banned", PlayerFileNames(config, "banned-players.json")}});
  });
}

void PanelActions::PlayerAction(const json& body, const std::string& peer, JsonReply answer) {
  if (!body.contains("action") || !body["action"].is_string() || !body.contains("name") || !body["name"].is_string())
    return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
  // PlayerCommand turns action and name into a console line, or its error message becomes a 400
  // answer.
  Result<std::string> line = PlayerCommand(body["action"], body["name"]);
  if (!line.ok()) return answer(http::status::bad_request, json{{"error", line.message()}});
  OffIoThread([line = *line, peer, answer, config = config_] {
    PanelLog(config, "WEB    %s 命令 %s", peer.c_str(), line.c_str());
    Status s = SendConsoleCommand(ServerManager::Instance(), line);
    if (!s.ok()) return answer(http::status::conflict, json{{"error", s.message()}});
    answer(http::status::ok, json{{"ok", true}});
  });
}

void PanelActions::ReadSettings(JsonReply answer) {
  Config config = CurrentConfig(config_);
  json settings = json::object();
  // Each key that SettingKeys lists is read from the freshly loaded config, on the calling thread.
  for (const std::string& key : SettingKeys()) settings[key] = *GetSetting(config, key);
  answer(http::status::ok, json{{"settings", settings}});
}

void PanelActions::SaveSettings(const json& body, const std::string& peer, JsonReply answer) {
  std::vector<std::pair<std::string, std::string>> values;
  if (!body.contains("settings") || !body["settings"].is_object())
    return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
  for (const auto& [key, value] : body["settings"].items()) {
    // A single non-string value rejects the whole request before any setting is changed.
    if (!value.is_string()) return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
    values.emplace_back(key, value.get<std::string>());
  }
  // Captures this, so the PanelActions must outlive the thread.
  OffIoThread([this, values, peer, answer] {
    // One change at a time: each reads the files the one before wrote.
    static std::mutex saving;
    std::lock_guard<std::mutex> lock(saving);
    Config config = CurrentConfig(config_);
    // A copy taken before SetSettings changes config, so only the keys whose values changed are
    // logged; saving an unchanged form logs nothing.
    Config before = config;
    Result<SettingsChanged> r = SetSettings(config, values, ServerManager::Instance().IsRunning());
    if (!r.ok()) return answer(http::status::bad_request, json{{"error", r.message()}});
    for (const std::string& key : SettingKeys()) {
      std::string was = *GetSetting(before, key), now = *GetSetting(config, key);
      if (was != now)
        PanelLog(config, "WEB    %s 设置 %s=%s", peer.c_str(), key.c_str(), oneLine(now, 200).c_str());
    }
    answer(http::status::ok, json{{"ok", true}, {"message", SettingsChangedText(*r)}, {"restart", r->restartNeeded}});
  });
}

void PanelActions::Begin(const std::string& what, const json& body, const std::string& peer,
                         JsonReply answer) {
  // Loaded once on the calling thread; the thread and the run* method use this copy.
  Config config = CurrentConfig(config_);
  std::string name;
  if (what == "restore") {
    if (!body.contains("name") || !body["name"].is_string())
      return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
    name = body["name"];
    std::vector<std::string> names = BackupNames(config);
    // The name must be a plain name and one of the current backups; anything else gets the same
    // answer as a bad menu number.
    if (!IsPlainName(name) || std::find(names.begin(), names.end(), name) == names.end())
      return answer(http::status::bad_request, json{{"error", "编号无效。"}});
    // Only the JSON string "yes" goes on; a missing or different confirm is answered as a cancel.
    if (!body.contains("confirm") || body["confirm"] != "yes")
      return answer(http::status::bad_request, json{{"error", "已取消。"}});
  }
  // The update: a game version and build (empty: the newest stable build of
  // the installed version), "force" for an older version.
  UpdateRequest update{.now = std::time(nullptr)};
  if (what == "update") {
    // An absent key leaves the field empty; a present key that is not a string fails the request.
    for (auto [key, field] : {std::pair{"version", &update.version}, std::pair{"build", &update.build}}) {
      if (!body.contains(key)) continue;
      if (!body[key].is_string()) return answer(http::status::bad_request, json{{"error", "请求格式无效"}});
      *field = body[key];
    }
    update.force = body.contains("force") && body["force"] == true;
  }
  // mutable because a backup sets page.yes below.
  OffIoThread([this, what, name, update, page = PageAnswer::Of(body), peer, answer, config]() mutable {
    // The running test may wait for the supervisor: off the I/O thread.
    bool running = ServerManager::Instance().IsRunning();
    // The page asks the backup's question and sends the request again.
    if (what == "backup" && running && !page.yes)
      return answer(http::status::conflict, json{{"confirm", kBackupRunningQuestion}});
    // It asks only about a running server: one started since is backed up
    // as consistently, without asking.
    if (what == "backup") page.yes = true;
    if (what == "restore" && running)
      return answer(http::status::conflict, json{{"error", "请先关闭服务器再恢复存档！"}});
    static const std::map<std::string, std::string> kTitles = {{"start", "启动服务器"},
                                                               {"stop", "关闭服务器"},
                                                               {"restart", "重启服务器"},
                                                               {"backup", "备份存档"},
                                                               {"restore", "恢复存档"},
                                                               {"update", "更新服务端"},
                                                               {"rollback", "回滚更新"}};
    // what must be one of these seven keys; at() throws std::out_of_range otherwise.
    const std::string& title = kTitles.at(what);
    // A second start (a double click) is no failure: the server runs, or is
    // being started.
    if (what == "start" && running) return answer(http::status::ok, json{{"ok", true}, {"running", true}});
    // Only one action holds the feed at a time. A start that arrives while a start is running is
    // answered 202 as if accepted; any other clash gets 409.
    if (!feed_.TryBegin(title)) {
      if (what == "start" && feed_.Snapshot()["name"] == title)
        return answer(http::status::accepted, json{{"ok", true}});
      return answer(http::status::conflict, json{{"error", "另一个操作正在进行，请稍后再试"}});
    }
    // Logged only once the feed is claimed, so refused requests leave no entry.
    PanelLog(config, "WEB    %s %s%s%s", peer.c_str(), title.c_str(), name.empty() ? "" : " ", name.c_str());
    // Answered before the work runs: the page follows progress through the feed, not through this
    // reply.
    answer(http::status::accepted, json{{"ok", true}});
    if (what == "start") runStart(config);
    if (what == "stop") runStop(config, false, page);
    if (what == "restart") runStop(config, true, page);
    if (what == "backup") runBackup(config, page);
    if (what == "restore") runRestore(config, name, page);
    if (what == "update" || what == "rollback") runUpdate(config, update, what == "rollback", page);
  });
}

void PanelActions::runStart(const Config& config) {
  // Also reached from a restart's callback, where this method's Finish ends the restart action.
  feed_.Say(kStartingText);
  // A start asks nothing: its reports (a restore cut short, finished) go to
  // the page like any action's.
  PanelReporter reporter(feed_, PageAnswer{});
  if (Status s = StartServer(config, ServerManager::Instance(), reporter); !s.ok()) {
    feed_.Say(StartFailure(s));
    return feed_.Finish(false);
  }
  feed_.Say("已在后台启动。");
  feed_.Finish(true);
}

void PanelActions::runStop(const Config& config, bool restart, const PageAnswer& page) {
  PanelReporter reporter(feed_, page);
  // On a successful restart the feed is not finished here; the callback's runStart says its lines
  // and calls Finish.
  Status s = restart ? RestartServer(config, ServerManager::Instance(), reporter, [&] { runStart(config); })
                     : StopServer(config, ServerManager::Instance(), reporter);
  if (!s.ok()) {
    feed_.Say(s.message());
    return feed_.Finish(false);
  }
  if (!restart) {
    feed_.Say("服务器已关闭。");
    feed_.Finish(true);
  }
}

void PanelActions::runBackup(const Config& config, const PageAnswer& page) {
  feed_.Say("正在备份...");
  PanelReporter reporter(feed_, page);
  Result<std::optional<BackupMade>> made = Backup(config, ServerManager::Instance(), reporter,
                                                  {.now = std::time(nullptr), .keep = config.BackupKeep, .ages = TiersOf(config)});
  if (std::optional<AlertNotice> notice = BackupAlert(made)) {
    // The panel's alerts live as long as the panel: a failure repeated within
    // the setting's interval is held back, and no action waits for a receiver.
    static Alerts* alerts = new Alerts(config);
    alerts->Notify(*notice);
  }
  // A declined backup (no value) ends the action as a failure with "已取消。".
  if (!made.ok() || !made->has_value()) {
    feed_.Say(made.ok() ? "已取消。" : made.message());
    return feed_.Finish(false);
  }
  const BackupMade& done = **made;
  feed_.Say("备份完成: " + done.name);
  if (!done.pruneError.empty()) feed_.Say("注意: 删除旧备份失败: " + done.pruneError);
  for (const std::string& name : done.pruned) feed_.Say("已删除旧备份 " + name);
  feed_.Finish(true);
  // The push goes on after the action: its outcome goes to the panel log and
  // the alert targets.
  if (config.OffsiteAutoPush)
    StartSignalFreeThread([config, name = done.name] {
      Reporter quiet;
      (void)PushBackup(config, name, quiet);
    }).detach();
}

void PanelActions::runRestore(const Config& config, const std::string& name, const PageAnswer& page) {
  // The page had the typed yes before it sent the request.
  PanelReporter reporter(feed_, page, "正在恢复 " + name + " ...");
  // Accepts only the name from the request; if that backup is gone by the time Restore lists the
  // backups, it answers with the bad-number error.
  auto choose = [&](const std::vector<BackupListing>& backups) -> Result<std::optional<std::string>> {
    for (const BackupListing& b : backups)
      if (b.name == name) return std::optional<std::string>(name);
    return Status::Error("编号无效。");
  };
  Result<Restored> r = Restore(config, ServerManager::Instance(), reporter, choose);
  // Any outcome other than kDone ends the action as a failure.
  if (!r.ok() || *r != Restored::kDone) {
    feed_.Say(r.ok() ? "没有可恢复的备份。" : r.message());
    return feed_.Finish(false);
  }
  feed_.Say("恢复完成。");
  feed_.Finish(true);
}

void PanelActions::runUpdate(const Config& config, const UpdateRequest& request, bool rollback,
                             const PageAnswer& page) {
  PanelReporter reporter(feed_, page);
  if (rollback) {
    // true means rolled back, false means declined; only true finishes the action as a success.
    Result<bool> r = RollbackUpdate(config, ServerManager::Instance(), reporter, request);
    feed_.Say(!r.ok() ? r.message() : *r ? "已回滚。" : "已取消。");
    return feed_.Finish(r.ok() && *r);
  }
  Result<UpdateDone> done = UpdateServer(config, ServerManager::Instance(), reporter, request);
  if (!done.ok()) {
    feed_.Say(done.message());
    return feed_.Finish(false);
  }
  // Up to date counts as success; declined ends the action as a failure.
  switch (done->outcome) {
    case UpdateDone::Outcome::kUpToDate:
      feed_.Say("已是最新: " + CoreWords(done->from));
      return feed_.Finish(true);
    case UpdateDone::Outcome::kDeclined:
      feed_.Say("已取消。");
      return feed_.Finish(false);
    case UpdateDone::Outcome::kUpdated:
      feed_.Say("更新完成: " + CoreWords(done->from) + " → " + CoreWords(done->to));
      return feed_.Finish(true);
  }
}
