/*
 * Builds the texts of the top-level help, the help of one subcommand and the note for an unknown
 * first argument, all from the one constant table kSubcommands. UsageText walks the table in
 * order, aligning each first form with its summary. SubcommandUsageText looks an entry up by name
 * and adds its forms and details. UnknownSubcommandNote first checks isKnown, then asks
 * NearestSubcommand, which compares the word against every name by edit distance, for a
 * suggestion.
 */
#include "ui/usage.h"

#include <algorithm>

#include "base/text.h"

namespace {

// The order here is the order of the full usage. Each name is the key that the lookup and the typo
// check compare against. The first form is the one UsageText prints beside the summary. An empty
// details adds nothing to the per-subcommand help.
const std::vector<SubcommandUsage> kSubcommands = {
    {"init",
     {"init", "init --jar <jar 文件>"},
     "重新运行安装向导（不进入菜单）",
     "  --jar <jar 文件>   不下载，安装本机已有的服务端 jar（检查完整性并显示 SHA-256）\n"},
    {"start", {"start"}, "在后台启动服务器，启动完成后返回", ""},
    {"stop",
     {"stop", "stop --in <秒>", "stop --when-empty[=<秒>]", "stop --cancel"},
     "保存并关闭服务器（30 秒未退出则强制结束）",
     "  --in <秒>              倒计时后关闭（1 到 3600 秒），期间在游戏内通知玩家；关闭此终端不影响倒计时\n"
     "  --when-empty[=<秒>]    先等到没有玩家在线，最多等这么久（默认 600 秒），再关闭或开始倒计时\n"
     "  --cancel               取消等待中的倒计时并通知玩家\n"},
    {"restart",
     {"restart", "restart --in <秒>", "restart --when-empty[=<秒>]"},
     "重启服务器（立即，或倒计时后，期间在游戏内通知玩家）",
     "  --in <秒>              倒计时后重启（1 到 3600 秒）；关闭此终端不影响倒计时\n"
     "  --when-empty[=<秒>]    先等到没有玩家在线，最多等这么久（默认 600 秒），再重启或开始倒计时\n"},
    {"status",
     {"status", "status --json"},
     "查看服务器是否在运行",
     "  --json    输出一个 JSON 对象（不显示横幅），供脚本读取；\n"
     "            退出码: 0 运行中，3 未运行，1 出错\n"
     "  不带 --json 时退出码总是 0\n"
     "\n"
     "例如:\n"
     "  hestrel status --json | jq -r .state\n"
     "  if hestrel status --json >/dev/null; then echo 运行中; fi\n"},
    {"run", {"run"}, "在前台运行服务器直到它结束（Ctrl-C 或 SIGTERM 关闭服务器）", ""},
    {"console", {"console"}, "进入实时控制台：输入命令发送给服务器，空行回车、Ctrl-C 或 Ctrl-D 退出", ""},
    {"send",
     {"send <命令...>", "send --wait-for <文本> [--timeout 秒] <命令...>"},
     "向服务器发送一条命令，显示它随后的输出",
     "  不带 --wait-for 时，显示服务器随后的输出，直到安静 300 毫秒（最多 2 秒）\n"
     "  --wait-for <文本>   等到一行包含该文本的输出，只显示到这一行为止；超时则退出码为 1\n"
     "  --timeout <秒>      --wait-for 最多等待的秒数（默认 10）\n"
     "\n"
     "例如:\n"
     "  hestrel send op alice\n"
     "  hestrel send --wait-for 'players online' list\n"},
    {"backup",
     {"backup [--keep N] [--keep-hourly H] [--keep-daily D] [--keep-weekly W] [--keep-monthly M]",
      "backup --prune [--dry-run] [保留选项]", "backup --verify <备份名>"},
     "备份存档（运行中的服务器会先暂停保存以保证一致），输出备份名",
     "  --keep N          备份成功后只保留该存档最新的 N 个备份\n"
     "  --keep-hourly H   另外保留最近 H 小时每小时最新的一个（--keep-daily、--keep-weekly、\n"
     "                    --keep-monthly 同理按天、周、月）；最新的备份总是保留\n"
     "  --prune           不备份，只按保留规则清理，列出每个备份保留的原因；--dry-run 只列出不删除\n"
     "  --verify <备份名>  按清单校验一个备份，不做恢复\n"
     "\n"
     "例如（crontab，每天 4 点备份，保留 7 个）:\n"
     "  0 4 * * * HESTREL_HOME=/srv/mc hestrel backup --keep 7\n"},
    {"offsite",
     {"offsite init", "offsite push [备份名]", "offsite list", "offsite check [--read-data-subset 比例]",
      "offsite pull <快照>", "offsite forget [保留选项]"},
     "通过 restic 把备份复制到异地仓库，或从那里取回",
     "  设置 offsiteRepository（本地路径、sftp:、s3:、rest:、rclone: 等 restic 接受的仓库）\n"
     "  和 offsitePasswordFile（存放仓库密码的文件，只能由属主读取，如 chmod 600）\n"
     "  push 发送最新或指定的备份；pull 取回为 backups/ 下的普通备份并校验，之后可正常恢复\n"
     "  forget 按 --keep、--keep-hourly 等规则清理异地快照（默认用工作区的保留设置）\n"
     "  offsiteAutoPush 为 true 时每次备份成功后自动发送\n"},
    {"schedule",
     {"schedule add <名称> '<分 时 日 月 周>' <动作> [参数...]", "schedule list", "schedule remove <名称>",
      "schedule run <名称>"},
     "定时任务：定时备份、重启、关闭、发送命令或校验备份",
     "  动作: backup [--keep N]、restart|stop [--in 秒数] [--when-empty]、command <命令>、verify\n"
     "  都可加 --only-when online|empty（只在有玩家在线 / 没有玩家时运行）\n"
     "  时间为标准的五段 cron 表达式，按本机时区\n"
     "  计划在服务器运行时执行（每分钟检查）；未运行时错过的不会补做，list 中显示为错过\n"
     "  schedule run 立即执行一次，结果同样记录在 list 和 logs/panel.log\n"
     "\n"
     "例如:\n"
     "  hestrel schedule add nightly '0 4 * * *' backup --keep 7\n"
     "  hestrel schedule add daily-restart '30 5 * * *' restart --in 300\n"},
    {"alert",
     {"alert add <名称> <类型> <网址> [--secret 密钥] [--events 事件,...] [--group 群号 --token 令牌]",
      "alert list", "alert remove <名称>", "alert test <名称>"},
     "提醒：服务器崩溃、放弃重启、无响应、备份失败等事件发到群机器人或网址",
     "  类型: webhook、feishu（飞书）、dingtalk（钉钉）、wecom（企业微信）、onebot（QQ）、discord\n"
     "  alert test 立即发送一条测试消息，并显示接收方的回答\n"
     "\n"
     "例如:\n"
     "  hestrel alert add ops dingtalk 'https://oapi.dingtalk.com/robot/send?access_token=...' --secret SEC...\n"
     "  hestrel alert test ops\n"},
    {"update",
     {"update --check", "update [--version 版本] [--build 构建] [--in 秒] [--yes] [--force]", "update --rollback"},
     "检查或更新服务端（先备份，确认新服务端就绪，失败自动回滚）",
     "  --check      只检查。退出码: 0 没有更新，10 有可用的更新，1 出错\n"
     "  默认更新到同一游戏版本的最新稳定构建；--version 换游戏版本（降级需 --force）\n"
     "  --in 秒      有玩家在线时先倒计时再关闭\n"
     "  --rollback   回滚上一次更新\n"},
    {"service", {"service install", "service remove"}, "安装或移除开机自启动的 systemd 服务", ""},
    {"config",
     {"config get <设置>", "config set <设置> <值>"},
     "查看或修改一项设置（不重新运行向导）",
     "  设置: maxMem minMem port maxPlayers motd difficulty onlineMode crashRestart\n"
     "        restartLimit restartWindowMinutes hangWatch backupKeep\n"
     "  值有误时不保存任何内容；需要重启服务器才生效时会提示\n"},
    {"web",
     {"web", "web passwd"},
     "运行 Web 面板（前台运行，Ctrl-C 结束面板，不影响服务器）",
     "  web passwd   设置 Web 面板的密码（输入两次，不显示）\n"},
    {"help", {"help [子命令]", "<子命令> --help"}, "显示帮助", ""},
    {"version", {"-v", "--version", "version"}, "显示版本", ""},
};

// Edit distance with transpositions (optimal string alignment), byte-wise:
// subcommands are ASCII.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i bytes of a and the first j bytes of b, so the
  // table is (a.size()+1) by (b.size()+1).
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty prefix the distance is the other prefix's length, which is also the result
  // when either word is empty.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Deletion, insertion, or substitution (free when the bytes match).
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swapped adjacent pair counts as one edit. For "stpo" against "stop", at i=j=4 the bytes
      // cross, so d[2][2]+1 = 1 instead of 2 substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Terminal columns of UTF-8 text: wide (East Asian) characters take two.
size_t displayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: one below 0x80, two below 0xE0, three below 0xF0,
    // four otherwise.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Sequences of three or more bytes count two columns. "init --jar <jar 文件>" is 23 bytes but 21
    // columns: 17 ASCII characters plus two three-byte characters at two each.
    width += len >= 3 ? 2 : 1;
    i += len;
  }
  return width;
}

// "-v", "--version" and the help words are valid first arguments, although only "version" and
// "help" are table names.
bool isKnown(std::string_view word) {
  if (word == "-v" || word == "--version" || IsHelpWord(word)) return true;
  return std::any_of(kSubcommands.begin(), kSubcommands.end(),
                     [&](const SubcommandUsage& s) { return s.name == word; });
}

std::string formLines(const SubcommandUsage& s) {
  std::string out;
  // Each form gets its own line, indented and prefixed with the program name.
  for (std::string_view form : s.forms) out += "  hestrel " + std::string(form) + "\n";
  return out;
}

}  // namespace

const std::vector<SubcommandUsage>& Subcommands() { return kSubcommands; }

bool IsHelpWord(std::string_view word) { return word == "help" || word == "--help" || word == "-h"; }

std::string UsageText(const std::string& root) {
  std::string out =
      "用法: hestrel [子命令] [选项]\n"
      "\n"
      "不带子命令时：新的工作区先运行安装向导，然后进入主菜单。\n"
      "\n"
      "子命令:\n";
  for (const SubcommandUsage& s : kSubcommands) {
    std::string first(s.forms.front());
    // Only "version" has its forms joined onto one line ("-v, --version, version"); other
    // subcommands keep one form per line.
    for (size_t i = 1; i < s.forms.size() && s.name == "version"; ++i) first += ", " + std::string(s.forms[i]);
    out += "  " + first;
    size_t width = displayWidth(first);
    // Pads the summary to column 24 after the indent. For the 21-column "init --jar <jar 文件>" that
    // is 3 spaces; a form 24 columns or wider gets just two spaces.
    out += width < 24 ? std::string(24 - width, ' ') : std::string("  ");
    out += std::string(s.summary) + "\n";
    // The remaining forms follow beneath, without a summary, so the aligned summary column belongs
    // to the first form.
    if (s.name != "version")
      for (size_t i = 1; i < s.forms.size(); ++i) out += "  " + std::string(s.forms[i]) + "\n";
  }
  out +=
      "\n"
      "环境变量:\n"
      "  HESTREL_HOME            工作区目录（默认: 当前目录下的 hestrel）\n"
      "\n"
      "当前工作区: " + EscapeControls(root) + "\n"
      "\n"
      "每个子命令的详细用法: hestrel <子命令> --help；完整手册: man hestrel\n";
  return out;
}

// Looks only at table names, so "-v", "--help" or a misspelling give nullopt. Details follow the
// summary after a blank line.
std::optional<std::string> SubcommandUsageText(std::string_view name) {
  for (const SubcommandUsage& s : kSubcommands) {
    if (s.name != name) continue;
    std::string out = "用法:\n" + formLines(s) + "\n" + std::string(s.summary) + "\n";
    if (!s.details.empty()) out += "\n" + std::string(s.details);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string_view> NearestSubcommand(std::string_view word) {
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (const SubcommandUsage& s : kSubcommands) {
    size_t d = editDistance(word, s.name);
    // best starts empty, so the first entry is always taken; the strict < then keeps the earliest
    // entry among equal distances.
    if (!best || d < bestDistance) {
      best = s.name;
      bestDistance = d;
    }
  }
  // Two edits for words of five letters and more, one below that: "sta"
  // is no typo of "stop".
  size_t allowed = word.size() >= 5 ? 2 : 1;
  // "bakup" (5 letters) is 1 from "backup", within 2, so it is suggested. "sta" (3 letters) is 2
  // from both "stop" and "start", over its limit of 1, so nothing is.
  if (best && bestDistance <= allowed) return best;
  return std::nullopt;
}

std::string UnknownSubcommandNote(std::string_view word) {
  // No note for an empty word or any known word, so callers can write the result unconditionally.
  if (word.empty() || isKnown(word)) return "";
  std::string note = "未知的子命令 " + EscapeControls(word) + "，";
  // The suggestion sits between the "unknown" part and the pointer to help; without one, the two
  // parts join directly. The note always ends in a newline.
  if (auto near = NearestSubcommand(word)) note += "是否想输入 hestrel " + std::string(*near) + "？";
  return note + "运行 hestrel help 查看用法\n";
}
