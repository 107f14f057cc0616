/*
 * Builds and checks Schedule values. ParseSchedule checks the name, parses the cron text and keeps
 * both its blank-collapsed text and its parsed bits. It then maps the first word to an action and
 * reads the rest. For command, the remaining words become one console line, with --only-when
 * accepted before or after them; other actions take only the options allowed for them.
 * CheckSchedule re-checks a stored schedule by parsing its cron text again and testing each option
 * against the action. The option helpers advance the caller's index past the value they consume.
 */
#include "schedule/schedule.h"

#include "base/text.h"

namespace {

// This text appears in the "missing" and "unknown action" errors, so it has to list the same
// keywords ActionKeyword returns.
constexpr const char* kActionWords = "backup、restart、stop、command 或 verify";

// On success *k moves onto the value, so the caller's ++k then skips it. A missing value, a value
// ParseInt64 rejects, or one outside [lo, hi] inclusive returns an error before *out or *k
// changes. Example: {"--keep", "7"} with k 0 sets 7 and leaves k at 1.
Status NumberOption(std::string_view option, const std::vector<std::string>& words, size_t* k, int64_t lo,
                    int64_t hi, int64_t* out) {
  std::optional<int64_t> n = *k + 1 < words.size() ? ParseInt64(words[*k + 1]) : std::nullopt;
  if (!n || *n < lo || *n > hi)
    return Status::Error(std::string(option) + " 后应为 " + std::to_string(lo) + " 到 " + std::to_string(hi) +
                         " 之间的整数");
  *out = *n;
  ++*k;
  return {};
}

Status ConditionOption(const std::vector<std::string>& words, size_t* k, RunCondition* out) {
  // A missing word compares as "" and so is refused. Always cannot be chosen by a word.
  std::string_view v = *k + 1 < words.size() ? std::string_view(words[*k + 1]) : "";
  if (v == "online")
    *out = RunCondition::Online;
  else if (v == "empty")
    *out = RunCondition::Empty;
  else
    return Status::Error("--only-when 后应为 online（有玩家在线时）或 empty（无玩家在线时）");
  ++*k;
  return {};
}

Status CheckCommandLine(std::string_view line) {
  if (TrimSpace(line).empty()) return Status::Error("command 动作缺少要发送给服务器的命令");
  // The explicit length 3 keeps the NUL in the search set; built from the plain literal, the view
  // would stop at it.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Status::Error("命令只能是一行（不能含有换行符或 NUL）");
  return {};
}

// Collapses runs of spaces and tabs into single spaces and drops leading and trailing blanks: "  0
// 4 * *  *  " becomes "0 4 * * *". Other characters stay inside the fields.
std::string NormalCron(std::string_view cron) {
  std::string out;
  size_t pos = 0;
  while (pos < cron.size()) {
    size_t start = cron.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = cron.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = cron.size();
    if (!out.empty()) out += ' ';
    out.append(cron.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

Status CheckScheduleName(std::string_view name) {
  // Bytes of non-ASCII text fall outside all the ranges, so any such name fails.
  bool plain = !name.empty() && name.size() <= kMaxScheduleNameLength;
  for (char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (plain) return {};
  return Status::Error("计划名 \"" + EscapeControls(name) + "\" 无效: 只能用字母、数字、- 和 _，最多 " +
                       std::to_string(kMaxScheduleNameLength) + " 个字符");
}

const char* ActionKeyword(ScheduleAction action) {
  switch (action) {
    case ScheduleAction::Backup: return "backup";
    case ScheduleAction::Restart: return "restart";
    case ScheduleAction::Stop: return "stop";
    case ScheduleAction::Command: return "command";
    case ScheduleAction::Verify: return "verify";
  }
  // This is reached only for a value outside the enum's listed members.
  return "";
}

// Looking up through ActionKeyword keeps both directions in agreement. The match is exact and
// case-sensitive.
std::optional<ScheduleAction> ActionFromKeyword(std::string_view word) {
  for (ScheduleAction a : {ScheduleAction::Backup, ScheduleAction::Restart, ScheduleAction::Stop,
                           ScheduleAction::Command, ScheduleAction::Verify})
    if (word == ActionKeyword(a)) return a;
  return std::nullopt;
}

const char* ConditionKeyword(RunCondition condition) {
  switch (condition) {
    case RunCondition::Always: return "";
    case RunCondition::Online: return "online";
    case RunCondition::Empty: return "empty";
  }
  return "";
}

Result<Schedule> ParseSchedule(std::string_view name, std::string_view cron, const std::vector<std::string>& args) {
  // Checks run in this order (name, expression, action, options), and the first failure is the one
  // reported.
  if (Status s = CheckScheduleName(name); !s.ok()) return s;
  Result<CronExpr> expr = ParseCron(cron);
  if (!expr.ok()) return expr.status();
  Schedule out;
  out.name = name;
  out.cron = NormalCron(cron);
  out.expr = *expr;
  if (args.empty()) return Status::Error(std::string("缺少动作，应为 ") + kActionWords);
  std::optional<ScheduleAction> action = ActionFromKeyword(args[0]);
  if (!action) return Status::Error("未知的动作 \"" + EscapeControls(args[0]) + "\"，应为 " + kActionWords);
  out.action = *action;
  std::vector<std::string> words(args.begin() + 1, args.end());

  if (out.action == ScheduleAction::Command) {
    // Options before the command's words and, unless `--` came, after them.
    size_t k = 0;
    bool ended = false;
    for (; k < words.size(); ++k) {
      // "--" ends the leading options, and k then points past it. Everything after "--" is the
      // command, even a word "--only-when".
      if (words[k] == "--") {
        ended = true;
        ++k;
        break;
      }
      // The first word that is neither "--" nor "--only-when" starts the command. Example:
      // {"--only-when", "online", "say", "hi"} sets the condition, then breaks at k 2.
      if (words[k] != "--only-when") break;
      if (Status s = ConditionOption(words, &k, &out.onlyWhen); !s.ok()) return s;
    }
    size_t end = words.size();
    // A trailing pair is taken only without "--", and only when both words lie after k, so they
    // cannot overlap the leading options. If both forms are given, the trailing condition
    // overwrites the leading one. A lone "--only-when" at the end stays part of the command.
    if (!ended && end >= k + 2 && words[end - 2] == "--only-when") {
      size_t at = end - 2;
      if (Status s = ConditionOption(words, &at, &out.onlyWhen); !s.ok()) return s;
      end -= 2;
    }
    // The words are joined with single spaces, so an empty range produces an empty command that
    // CheckCommandLine refuses.
    for (size_t i = k; i < end; ++i) out.command += (i > k ? " " : "") + words[i];
    if (Status s = CheckCommandLine(out.command); !s.ok()) return s;
    return out;
  }

  // Only restart and stop accept --in and --when-empty.
  bool countdown = out.action == ScheduleAction::Restart || out.action == ScheduleAction::Stop;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    Status s;
    if (w == "--only-when") {
      s = ConditionOption(words, &k, &out.onlyWhen);
    } else if (w == "--keep" && out.action == ScheduleAction::Backup) {
      int64_t keep = 0;
      // 0 is accepted and means keep everything (see DescribeAction).
      s = NumberOption("--keep", words, &k, 0, 1000000, &keep);
      out.keep = keep;
    } else if (w == "--in" && countdown) {
      s = NumberOption("--in", words, &k, 0, kMaxScheduleCountdown, &out.inSeconds);
    } else if (w == "--when-empty" && countdown) {
      out.whenEmpty = true;
    } else {
      const char* usage = out.action == ScheduleAction::Backup ? "可用: --keep N、--only-when online|empty"
                          : countdown ? "可用: --in 秒数、--when-empty、--only-when online|empty"
                                      : "可用: --only-when online|empty";
      s = Status::Error(std::string("动作 ") + ActionKeyword(out.action) + " 不接受参数 \"" + EscapeControls(w) +
                        "\"（" + usage + "）");
    }
    if (!s.ok()) return s;
  }
  return out;
}

Status CheckSchedule(const Schedule& s) {
  if (Status st = CheckScheduleName(s.name); !st.ok()) return st;
  Result<CronExpr> expr = ParseCron(s.cron);
  if (!expr.ok()) return expr.status();
  bool countdown = s.action == ScheduleAction::Restart || s.action == ScheduleAction::Stop;
  // A set keep is refused on any non-backup action and when negative.
  if (s.keep && (s.action != ScheduleAction::Backup || *s.keep < 0))
    return Status::Error("keep 只用于 backup 动作，且不能为负数");
  if ((s.inSeconds != 0 || s.whenEmpty) && !countdown)
    return Status::Error("in 和 whenEmpty 只用于 restart 和 stop 动作");
  if (s.inSeconds < 0 || s.inSeconds > kMaxScheduleCountdown)
    return Status::Error("in 应为 0 到 " + std::to_string(kMaxScheduleCountdown) + " 之间的秒数");
  if (s.action == ScheduleAction::Command) return CheckCommandLine(s.command);
  // Non-command actions must carry no command text.
  if (!s.command.empty()) return Status::Error("command 只用于 command 动作");
  return {};
}

std::string DescribeAction(const Schedule& s) {
  std::string out;
  switch (s.action) {
    case ScheduleAction::Backup:
      // Unset, 0 and N give three different texts: a plain backup, keep all, and keep N copies.
      out = !s.keep ? "备份" : *s.keep == 0 ? "备份（全部保留）" : "备份（保留 " + std::to_string(*s.keep) + " 份）";
      break;
    case ScheduleAction::Restart:
    case ScheduleAction::Stop: {
      out = s.action == ScheduleAction::Restart ? "重启" : "关闭服务器";
      std::string how;
      if (s.whenEmpty) how = "等玩家离开";
      // When both options are set, they are joined with "、", the wait for players first.
      if (s.inSeconds > 0) how += (how.empty() ? "" : "、") + std::string("倒计时 ") + std::to_string(s.inSeconds) + " 秒";
      if (!how.empty()) out += "（" + how + "）";
      break;
    }
    case ScheduleAction::Command: out = "执行命令: " + s.command; break;
    case ScheduleAction::Verify: out = "校验最新备份"; break;
  }
  if (s.onlyWhen == RunCondition::Online) out += "，仅在有玩家在线时";
  if (s.onlyWhen == RunCondition::Empty) out += "，仅在无玩家在线时";
  return out;
}
