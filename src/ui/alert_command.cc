/*
 * Handles the words after "alert" on the command line. RunAlertCommand picks a helper by the first
 * word and the word count: add builds a target from positional words and options, list prints the
 * stored targets, and remove and test act on one name. Every failure goes through fail, which
 * writes to standard error and gives exit status 1.
 */
#include "ui/alert_command.h"

#include "alerts/alert_targets.h"
#include "base/output.h"
#include "base/text.h"
#include "ops/alert_check.h"

namespace {

const char kUsage[] =
    "用法: hestrel alert add 名称 类型 网址 [--secret 密钥] [--events 事件,...] [--group 群号 --token 令牌]\n"
    "      hestrel alert list | remove 名称 | test 名称\n"
    "类型: webhook, feishu, dingtalk, wecom, onebot, discord";

// Always 1, so callers can return its result directly.
int fail(std::string_view message) {
  PrintErr("错误: " + std::string(message) + "\n");
  return 1;
}

int add(const std::vector<std::string>& args) {
  // args[0] is "add", and name, type and url are positional and required.
  if (args.size() < 4) return fail(kUsage);
  AlertTargetInput in{.name = args[1], .type = args[2], .url = args[3]};
  for (size_t k = 4; k < args.size(); ++k) {
    const std::string& opt = args[k];
    std::string* value = opt == "--secret"   ? &in.secret
                         : opt == "--events" ? &in.events
                         : opt == "--group"  ? &in.group
                         : opt == "--token"  ? &in.token
                                             : nullptr;
    // Each option consumes the next word. An unknown option, or one with no word after it, is a
    // usage error, and a repeated option overwrites its earlier value.
    if (value == nullptr || k + 1 >= args.size()) return fail(kUsage);
    *value = args[++k];
    // Marks that --events was given, even with an empty value, so leaving it out and giving it
    // empty stay distinct.
    if (opt == "--events") in.hasEvents = true;
    if ((opt == "--secret" || opt == "--token") && value->empty()) return fail(opt + " 不能为空");
  }
  Result<AlertTarget> target = MakeAlertTarget(in);
  if (!target.ok()) return fail(target.message());
  if (Status s = AddAlertTarget(*target); !s.ok()) return fail(s.message());
  Printf("已添加告警 %s（%s）。用 hestrel alert test %s 发送一条测试消息。\n", target->name.c_str(),
         AlertTypeName(target->type), target->name.c_str());
  return 0;
}

int list() {
  Result<std::vector<AlertTargetView>> targets = AlertTargetViews();
  if (!targets.ok()) return fail(targets.message());
  if (targets->empty()) {
    Print("尚未设置告警。用 hestrel alert add 添加。\n");
    return 0;
  }
  std::string out;
  for (const AlertTargetView& t : *targets) {
    out += "  " + t.name + "  " + t.type + "  " + t.url + "\n";
    if (!t.secret.empty()) out += "    密钥: " + t.secret + "\n";
    if (!t.group.empty()) out += "    群号: " + t.group + "\n";
    if (!t.token.empty()) out += "    令牌: " + t.token + "\n";
    std::string events;
    // Labels are read at each event's index, so eventLabels must be at least as long as events.
    for (size_t k = 0; k < t.events.size(); ++k)
      events += std::string(events.empty() ? "" : ", ") + t.events[k] + "（" + t.eventLabels[k] + "）";
    out += "    事件: " + events + "\n";
  }
  Print(out);
  return 0;
}

int test(const Config& config, const std::string& name) {
  Result<AlertTestOutcome> outcome = SendTestAlert(config, name);
  if (!outcome.ok()) return fail(outcome.message());
  const std::string& answer = outcome->answer;
  // There are two failure levels: the outer result fails before anything is sent, while sent
  // carries the delivery outcome. The receiver's answer, when non-empty, follows on a new line.
  if (!outcome->sent.ok())
    return fail("发送失败：" + outcome->sent.message() + (answer.empty() ? "" : "\n" + answer));
  Print("已发送测试消息。" + answer + "\n");
  return 0;
}

}  // namespace

int RunAlertCommand(const Config& config, const std::vector<std::string>& args) {
  std::string verb = args.empty() ? "" : args[0];
  if (verb == "add") return add(args);
  // list takes no further word, and remove and test exactly one. Anything else, including no words
  // at all, prints the usage.
  if (verb == "list" && args.size() == 1) return list();
  if (verb == "remove" && args.size() == 2) {
    if (Status s = RemoveAlertTarget(args[1]); !s.ok()) return fail(s.message());
    Print("已删除告警 " + args[1] + "。\n");
    return 0;
  }
  if (verb == "test" && args.size() == 2) return test(config, args[1]);
  return fail(kUsage);
}
