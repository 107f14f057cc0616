/*
 * Keeps schedule definitions in <root>/schedules.json and each schedule's last run in a line-based
 * file in the run directory. DecodeSchedules and DecodeOne turn the JSON text into checked
 * Schedule values, EncodeSchedules writes them back, and LoadSchedules adds the missing-file case
 * and the file path to any error. AddSchedule, RemoveSchedule and RecordLastRun each take
 * run/schedules.lock, load the file, change it in memory and replace the whole file, so writers
 * running at once take turns instead of losing each other's changes. ReportRun records a run and
 * logs it, and the schedule-checked file keeps the moment up to which planned runs have been
 * handled.
 */
#include "schedule/schedule_store.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "workspace/panel_log.h"
#include "workspace/run_files.h"

namespace {

using nlohmann::json;

// Decodes one list entry, stopping at the first unknown key or wrongly typed value. Required keys
// are checked after the loop, so key order in the file does not matter. If no action matches, the
// error says "missing" when the text is empty and "unknown" otherwise.
Result<Schedule> DecodeOne(const json& item) {
  if (!item.is_object()) return Status::Error("应为一个对象");
  Schedule s;
  std::string action, onlyWhen;
  for (auto it = item.begin(); it != item.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    // Both helpers capture the current key, so a type error names it, e.g. "\"keep\" 应为整数" for
    // "keep": "7".
    auto text = [&](std::string* out) {
      if (!v.is_string()) return Status::Error("\"" + key + "\" 应为字符串");
      *out = v.get<std::string>();
      return Status();
    };
    auto number = [&](int64_t* out) {
      if (!v.is_number_integer()) return Status::Error("\"" + key + "\" 应为整数");
      *out = v.get<int64_t>();
      return Status();
    };
    Status st;
    if (key == "name") {
      st = text(&s.name);
    } else if (key == "cron") {
      st = text(&s.cron);
    } else if (key == "action") {
      st = text(&action);
    } else if (key == "command") {
      st = text(&s.command);
    } else if (key == "onlyWhen") {
      st = text(&onlyWhen);
    } else if (key == "keep") {
      // keep is set only when the key is present, so an absent keep stays empty while "keep": 0 is
      // kept as a value and written back by EncodeSchedules.
      int64_t keep = 0;
      st = number(&keep);
      s.keep = keep;
    } else if (key == "in") {
      st = number(&s.inSeconds);
    } else if (key == "whenEmpty") {
      if (!v.is_boolean()) st = Status::Error("\"whenEmpty\" 应为 true 或 false");
      else s.whenEmpty = v.get<bool>();
    } else {
      st = Status::Error("未知的键 \"" + EscapeControls(key) + "\"");
    }
    if (!st.ok()) return st;
  }
  if (s.name.empty()) return Status::Error("缺少 \"name\"");
  if (s.cron.empty()) return Status::Error("缺少 \"cron\"");
  std::optional<ScheduleAction> a = ActionFromKeyword(action);
  if (!a) return Status::Error(action.empty() ? "缺少 \"action\"" : "未知的动作 \"" + EscapeControls(action) + "\"");
  s.action = *a;
  // An absent onlyWhen leaves the default. A present one that is neither "online" nor "empty",
  // including an empty string, is an error, because contains() tells it apart from absence.
  if (onlyWhen == "online")
    s.onlyWhen = RunCondition::Online;
  else if (onlyWhen == "empty")
    s.onlyWhen = RunCondition::Empty;
  else if (item.contains("onlyWhen"))
    return Status::Error("\"onlyWhen\" 应为 \"online\" 或 \"empty\"");
  // The same CheckSchedule that AddSchedule applies, so a hand-edited file is held to the rules of
  // `schedule add`. The next line dereferences ParseCron without a check and relies on this to
  // have accepted the cron.
  if (Status st = CheckSchedule(s); !st.ok()) return st;
  s.expr = *ParseCron(s.cron);
  return s;
}

// Holds run/schedules.lock for the lifetime of the descriptor.
Result<UniqueFd> LockSchedules(const std::string& root) {
  // Creates the run directory first, so the lock file can be made in a fresh workspace.
  RunFiles files = RunFilesOf(root);
  if (Status s = EnsureRunDir(files); !s.ok()) return s;
  return LockFile(JoinPath(files.dir, "schedules.lock"), false);
}

// Callers hold the schedules lock around load and save, so the replaced file reflects one writer's
// change.
Status SaveSchedules(const std::string& root, const std::vector<Schedule>& schedules) {
  return ReplaceFile(SchedulesFile(root), EncodeSchedules(schedules), 0600, root);
}

const char* OutcomeKeyword(RunOutcome o) {
  switch (o) {
    case RunOutcome::Succeeded: return "ok";
    case RunOutcome::Failed: return "failed";
    case RunOutcome::Skipped: return "skipped";
    case RunOutcome::Missed: return "missed";
  }
  return "";
}

// Writes one line per schedule in map (name) order, e.g. "nightly=1780000000 failed 磁盘空间不足 第二行".
// Newlines in the reason become spaces so that a record cannot split into two lines. The reason is
// left off when it is empty.
std::string EncodeLastRuns(const std::map<std::string, LastRun>& runs) {
  std::string out;
  for (const auto& [name, run] : runs) {
    std::string reason = run.reason;
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    out += name + "=" + std::to_string(static_cast<long long>(run.at)) + " " + OutcomeKeyword(run.outcome);
    if (!reason.empty()) out += " " + reason;
    out += "\n";
  }
  return out;
}

}  // namespace

std::string SchedulesFile(const std::string& root) { return JoinPath(root, "schedules.json"); }

// Parses without exceptions: bad JSON comes back as a discarded value and becomes an error. Only
// the key "schedules" is allowed at the top level.
Result<std::vector<Schedule>> DecodeSchedules(std::string_view content) {
  json doc = json::parse(content, nullptr, false);
  if (doc.is_discarded()) return Status::Error("不是有效的 JSON");
  if (!doc.is_object()) return Status::Error("应为一个含 \"schedules\" 列表的对象");
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.key() != "schedules") return Status::Error("未知的键 \"" + EscapeControls(it.key()) + "\"");
  // "{}" is an empty list, the same as a missing file.
  if (!doc.contains("schedules")) return std::vector<Schedule>{};
  const json& list = doc["schedules"];
  if (!list.is_array()) return Status::Error("\"schedules\" 应为列表");
  std::vector<Schedule> out;
  for (size_t k = 0; k < list.size(); ++k) {
    Result<Schedule> s = DecodeOne(list[k]);
    // Labels errors by 1-based position and adds the name when it is a string, e.g. "第 2 个计划（b）".
    // A broken entry is still named when it has a usable name.
    std::string which = "第 " + std::to_string(k + 1) + " 个计划";
    if (list[k].is_object() && list[k].contains("name") && list[k]["name"].is_string())
      which += "（" + EscapeControls(list[k]["name"].get<std::string>()) + "）";
    if (!s.ok()) return Status::Wrap(which, s.status());
    // Compares against every earlier entry, so it is the later of two duplicates that is reported.
    for (const Schedule& earlier : out)
      if (earlier.name == s->name) return Status::Error(which + ": 计划名重复");
    out.push_back(std::move(*s));
  }
  return out;
}

std::string EncodeSchedules(const std::vector<Schedule>& schedules) {
  json list = json::array();
  for (const Schedule& s : schedules) {
    json item = json::object();
    item["name"] = s.name;
    item["cron"] = s.cron;
    item["action"] = ActionKeyword(s.action);
    if (s.keep) item["keep"] = *s.keep;
    if (s.inSeconds != 0) item["in"] = s.inSeconds;
    if (s.whenEmpty) item["whenEmpty"] = true;
    if (s.action == ScheduleAction::Command) item["command"] = s.command;
    // Optional fields are written only when they differ from their unset value, so the file keeps
    // to the keys that were given.
    if (s.onlyWhen != RunCondition::Always) item["onlyWhen"] = ConditionKeyword(s.onlyWhen);
    list.push_back(std::move(item));
  }
  // Key order as written above, for a file that reads well by hand.
  json doc = json::object();
  doc["schedules"] = std::move(list);
  // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing. Indent 2
  // and a trailing newline keep the file readable by hand.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<std::vector<Schedule>> LoadSchedules(const std::string& path) {
  int err = 0;
  Result<std::string> content = ReadFile(path, &err);
  if (!content.ok()) {
    // Only ENOENT means "no schedules". Any other read failure, such as a directory in the file's
    // place, is wrapped with the path.
    if (err == ENOENT) return std::vector<Schedule>{};
    return Status::Wrap("无法读取计划文件 " + path, content.status());
  }
  Result<std::vector<Schedule>> schedules = DecodeSchedules(*content);
  if (!schedules.ok()) return Status::Wrap("计划文件 " + path + " 有误", schedules.status());
  return schedules;
}

// Validates before taking the lock, so an invalid schedule never touches the file.
Status AddSchedule(const std::string& root, const Schedule& schedule) {
  if (Status s = CheckSchedule(schedule); !s.ok()) return s;
  // The lock is held until `lock` is destroyed at return, across load, duplicate check and save.
  Result<UniqueFd> lock = LockSchedules(root);
  if (!lock.ok()) return lock.status();
  // A broken file stops the add here, and nothing is written over it.
  Result<std::vector<Schedule>> schedules = LoadSchedules(SchedulesFile(root));
  if (!schedules.ok()) return schedules.status();
  for (const Schedule& s : *schedules)
    if (s.name == schedule.name) return Status::Error("已有名为 " + schedule.name + " 的计划");
  schedules->push_back(schedule);
  return SaveSchedules(root, *schedules);
}

Status RemoveSchedule(const std::string& root, std::string_view name) {
  Result<UniqueFd> lock = LockSchedules(root);
  if (!lock.ok()) return lock.status();
  Result<std::vector<Schedule>> schedules = LoadSchedules(SchedulesFile(root));
  if (!schedules.ok()) return schedules.status();
  auto it = std::find_if(schedules->begin(), schedules->end(), [&](const Schedule& s) { return s.name == name; });
  if (it == schedules->end()) return Status::Error("没有名为 " + EscapeControls(name) + " 的计划");
  schedules->erase(it);
  // The definitions are saved before the last-run record is touched. The run record is rewritten
  // only when the name had an entry.
  if (Status s = SaveSchedules(root, *schedules); !s.ok()) return s;
  // The record of its runs goes too, so that a new schedule of the name starts afresh.
  std::map<std::string, LastRun> runs = LoadLastRuns(LastRunsFile(root));
  if (runs.erase(std::string(name)) > 0) ReplaceFile(LastRunsFile(root), EncodeLastRuns(runs), 0600);
  return {};
}

std::string LastRunsFile(const std::string& root) { return JoinPath(RunFilesOf(root).dir, "schedule-runs"); }

// Lines that cannot be read are dropped one by one while the rest are kept. A read failure yields
// an empty map.
std::map<std::string, LastRun> LoadLastRuns(const std::string& path) {
  std::map<std::string, LastRun> runs;
  Result<std::string> content = ReadFile(path);
  if (!content.ok()) return runs;
  ForEachField(*content, [&](std::string_view name, std::string_view value) {
    // The value is "<time> <outcome>[ <reason>]". A value without a space, or with a time that is
    // not an integer, is skipped, e.g. "x ok".
    size_t sp = value.find(' ');
    std::optional<int64_t> at = ParseInt64(value.substr(0, sp));
    if (!at || sp == std::string_view::npos) return true;
    std::string_view rest = value.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view word = rest.substr(0, sp2);
    // An outcome word that matches no keyword, e.g. "exploded", adds nothing. The reason is
    // everything after the second space and may hold spaces.
    for (RunOutcome o : {RunOutcome::Succeeded, RunOutcome::Failed, RunOutcome::Skipped, RunOutcome::Missed})
      if (word == OutcomeKeyword(o))
        runs[std::string(name)] = {static_cast<std::time_t>(*at), o,
                                   sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1))};
    return true;
  });
  return runs;
}

// Uses the same lock as the schedule edits. The new run replaces any earlier record of that name.
Status RecordLastRun(const std::string& root, const std::string& name, const LastRun& run) {
  Result<UniqueFd> lock = LockSchedules(root);
  if (!lock.ok()) return lock.status();
  std::map<std::string, LastRun> runs = LoadLastRuns(LastRunsFile(root));
  runs[name] = run;
  return ReplaceFile(LastRunsFile(root), EncodeLastRuns(runs), 0600);
}

const char* OutcomeWord(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Succeeded: return "成功";
    case RunOutcome::Failed: return "失败";
    case RunOutcome::Skipped: return "跳过";
    case RunOutcome::Missed: return "错过";
  }
  return "";
}

std::string TaskLogLine(const Schedule& s, const LastRun& run) {
  std::string line = "TASK   " + s.name + " " + ActionKeyword(s.action) + " " + OutcomeWord(run.outcome);
  if (!run.reason.empty()) line += "：" + run.reason;
  return line;
}

void ReportRun(const Config& config, const std::string& root, const Schedule& schedule, LastRun run) {
  // The reason is made one line before both the record and the panel log line. Failures of
  // RecordLastRun are not returned.
  std::replace_if(run.reason.begin(), run.reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  RecordLastRun(root, schedule.name, run);
  PanelLog(config, "%s", TaskLogLine(schedule, run).c_str());
}

std::optional<std::time_t> ReadSchedulesChecked(const std::string& root) {
  Result<std::string> content = ReadFile(JoinPath(RunFilesOf(root).dir, "schedule-checked"));
  if (!content.ok()) return std::nullopt;
  std::optional<int64_t> t = ParseInt64(TrimSpace(*content));
  // Zero or negative times read as "no record", the same as a missing or unparsable file.
  if (!t || *t <= 0) return std::nullopt;
  return static_cast<std::time_t>(*t);
}

Status WriteSchedulesChecked(const std::string& root, std::time_t checked) {
  return ReplaceFile(JoinPath(RunFilesOf(root).dir, "schedule-checked"),
                     std::to_string(static_cast<long long>(checked)) + "\n", 0600);
}
