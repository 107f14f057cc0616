/*
 * Tests target validation, default events, masking, the alerts.json store and the alert command.
 * Validation and masking tests call the functions directly. The store tests run inside a
 * TempWorkspace so alerts.json lands in a throwaway root. The last test runs the program itself
 * with HESTREL_HOME under a temp dir. Several checks compare the file's bytes before and after a
 * failing call to show nothing was saved.
 */
#include "alerts/alert_targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run_binary.h"
#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::TempDir;
using testing_support::TempWorkspace;
using testing_support::WriteText;

// Only name, type and url are set; the other fields stay empty and hasEvents stays false, so the
// default events apply.
AlertTargetInput input(std::string name, std::string type, std::string url) {
  return {.name = std::move(name), .type = std::move(type), .url = std::move(url)};
}

TEST(AlertTargetInputTest, BadInputIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    AlertTargetInput in;
    // Matched as a substring, so the real message may carry more text around it.
    const char* error;  // a part of the message
  } cases[] = {
      {"unknown type", input("a", "slack", "https://x.test/"),
       "未知的告警类型 \"slack\"，可用: webhook, feishu"},
      {"ftp URL", input("a", "webhook", "ftp://x.test/"), "http:// 或 https://"},
      {"no URL", input("a", "webhook", "https://"), "http:// 或 https://"},
      {"URL with a space", input("a", "webhook", "https://x.test/a b"), "http:// 或 https://"},
      {"empty name", input("", "webhook", "https://x.test/"), "告警名称"},
      {"name with a space", input("a b", "webhook", "https://x.test/"), "告警名称"},
      {"onebot without group", input("q", "onebot", "http://127.0.0.1:5700"), "onebot 类型需要 --group"},
      {"onebot group not digits",
       [] {
         AlertTargetInput in = input("q", "onebot", "http://127.0.0.1:5700");
         in.group = "12a";
         return in;
       }(),
       "--group 应为 QQ 群号"},
      {"secret on wecom",
       [] {
         AlertTargetInput in = input("w", "wecom", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k");
         in.secret = "s";
         return in;
       }(),
       "wecom 类型不使用 --secret"},
      {"dingtalk secret not SEC",
       [] {
         AlertTargetInput in = input("d", "dingtalk", "https://oapi.dingtalk.com/robot/send?access_token=t");
         in.secret = "abc";
         return in;
       }(),
       "以 SEC 开头"},
      {"group on discord",
       [] {
         AlertTargetInput in = input("d", "discord", "https://discord.com/api/webhooks/1/t");
         in.group = "1";
         return in;
       }(),
       "只有 onebot"},
      {"unknown event",
       [] {
         AlertTargetInput in = input("a", "webhook", "https://x.test/");
         // "crashed" is accepted, so the error names "exploded", the first unknown event.
         in.events = "crashed,exploded";
         in.hasEvents = true;
         return in;
       }(),
       "未知的告警事件 \"exploded\"，可用: crashed, recovered, gave-up"},
      {"empty event list",
       [] {
         AlertTargetInput in = input("a", "webhook", "https://x.test/");
         // After splitting, a lone comma leaves no events, and that is refused rather than
         // replaced by the defaults.
         in.events = ",";
         in.hasEvents = true;
         return in;
       }(),
       "至少要列出一个事件"},
  };
  for (const Case& c : cases) {
    Result<AlertTarget> t = MakeAlertTarget(c.in);
    // ASSERT ends the test at the first case that is wrongly accepted.
    ASSERT_FALSE(t.ok()) << c.what;
    EXPECT_NE(t.message().find(c.error), std::string::npos) << c.what << ": " << t.message();
  }
}

TEST(AlertTargetInputTest, EventsDefaultToFailuresAndRecoveries) {
  Result<AlertTarget> t =
      MakeAlertTarget(input("a", "feishu", "https://open.feishu.cn/open-apis/bot/v2/hook/x"));
  ASSERT_TRUE(t.ok()) << t.message();
  std::vector<std::string> ids;
  for (AlertEvent e : t->events) ids.push_back(AlertEventId(e));
  // The default list holds failure and recovery events only, so player events are not wanted.
  EXPECT_EQ(ids, (std::vector<std::string>{"crashed", "recovered", "gave-up", "hung", "backup-failed",
                                           "task-failed", "disk-low", "offsite-failed"}));
  EXPECT_FALSE(t->Wants(AlertEvent::PlayerJoin));
  // Test is wanted although it is not in the list.
  EXPECT_TRUE(t->Wants(AlertEvent::Test));

  AlertTargetInput chosen = input("b", "webhook", "http://127.0.0.1:9/hook");
  // Spaces are trimmed and the second player-join dropped, keeping first-seen order, so the result
  // is {PlayerJoin, Crashed}.
  chosen.events = " player-join , crashed,player-join";
  chosen.hasEvents = true;
  t = MakeAlertTarget(chosen);
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->events, (std::vector<AlertEvent>{AlertEvent::PlayerJoin, AlertEvent::Crashed}));
}

TEST(AlertTargetMask, SecretsAndUrlKeysAreNeverShownWhole) {
  EXPECT_EQ(MaskSecret(""), "");
  // 3 / 3 keeps 1 character.
  EXPECT_EQ(MaskSecret("abc"), "a…");
  // 19 / 3 is 6, capped at 4.
  EXPECT_EQ(MaskSecret("SEC0123456789abcdef"), "SEC0…");
  // "robot", "send" and "access_token" are at most 16 bytes and stay whole; the 20-character value
  // is cut to 4.
  EXPECT_EQ(MaskUrl("https://oapi.dingtalk.com/robot/send?access_token=0123456789abcdef0123"),
            "https://oapi.dingtalk.com/robot/send?access_token=0123…");
  // The 21-digit piece becomes "1234…" and the 20-character token "tok-…"; "webhooks" has 8 bytes
  // and stays.
  EXPECT_EQ(MaskUrl("https://discord.com/api/webhooks/123456789012345678901/tok-en-tok-en-tok-en"),
            "https://discord.com/api/webhooks/1234…/tok-…");
  // No path, so the URL is unchanged.
  EXPECT_EQ(MaskUrl("http://127.0.0.1:5700"), "http://127.0.0.1:5700");
}

TEST(AlertTargetStore, KeepsTargetsInAFileOnlyItsOwnerReads) {
  TempWorkspace ws;
  // Before any save there is no file, which loads as an empty list.
  Result<std::vector<AlertTarget>> none = LoadAlertTargets();
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());

  AlertTargetInput in = input("ops", "dingtalk", "https://oapi.dingtalk.com/robot/send?access_token=t");
  in.secret = "SECabcdef";
  AlertTarget ops = *MakeAlertTarget(in);
  AlertTargetInput q = input("qq", "onebot", "http://127.0.0.1:5700/");
  q.group = "123456";
  q.token = "tok";
  AlertTarget qq = *MakeAlertTarget(q);
  ASSERT_TRUE(AddAlertTarget(ops).ok());
  ASSERT_TRUE(AddAlertTarget(qq).ok());
  struct stat st;
  ASSERT_EQ(stat((ws / "alerts.json").c_str(), &st), 0);
  // Only the owner may read and write the file that holds the secret and token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The defaulted operator== compares every field, so this checks a full round trip and that file
  // order follows insertion order.
  EXPECT_EQ(*LoadAlertTargets(), (std::vector<AlertTarget>{ops, qq}));

  // A duplicate name changes nothing.
  std::string before = *ReadText(ws / "alerts.json");
  Status dup = AddAlertTarget(ops);
  EXPECT_NE(dup.message().find("已有名为 \"ops\" 的告警"), std::string::npos) << dup.message();
  // The duplicate is refused before saving, so the file's bytes are unchanged.
  EXPECT_EQ(*ReadText(ws / "alerts.json"), before);
  EXPECT_FALSE(RemoveAlertTarget("nobody").ok());

  // A copy left readable by others is narrowed at the next save.
  ASSERT_EQ(chmod((ws / "alerts.json").c_str(), 0644), 0);
  ASSERT_TRUE(RemoveAlertTarget("ops").ok());
  ASSERT_EQ(stat((ws / "alerts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*LoadAlertTargets(), (std::vector<AlertTarget>{qq}));
}

TEST(AlertTargetStore, ABrokenFileIsAnErrorNamingIt) {
  TempWorkspace ws;
  // Bad JSON, an array instead of an object, an unknown type, a non-string name and a repeated
  // name.
  for (const char* content : {"{", "[]", R"({"targets": [{"name": "a", "type": "fax", "url": "https://x"}]})",
                              R"({"targets": [{"name": 3}]})",
                              R"({"targets": [{"name": "a", "type": "webhook", "url": "https://x/"},
                                              {"name": "a", "type": "webhook", "url": "https://y/"}]})"}) {
    WriteText(ws / "alerts.json", content);
    Result<std::vector<AlertTarget>> t = LoadAlertTargets();
    ASSERT_FALSE(t.ok()) << content;
    EXPECT_TRUE(t.message().starts_with(ws / "alerts.json")) << t.message();
    // The add fails because the load fails, and the broken file is not overwritten.
    EXPECT_FALSE(AddAlertTarget(*MakeAlertTarget(input("b", "webhook", "https://z/"))).ok());
    EXPECT_EQ(*ReadText(ws / "alerts.json"), content) << "left for the operator to mend";
  }
}

TEST(AlertCommandTest, AddListRemoveThroughTheProgram) {
  TempDir dir;
  // alerts.json ends up in dir/ws, as the later reads of dir/ws/alerts.json rely on.
  testing_support::RunOptions env{.env = {{"HESTREL_HOME", dir / "ws"}}};
  const std::string secret = "SECfedcba9876543210";
  auto r = RunHestrel({"alert", "add", "ops", "dingtalk",
                       "https://oapi.dingtalk.com/robot/send?access_token=abcdefghijklmnopqrstuvwxyz",
                       "--secret", secret, "--events", "crashed,recovered"},
                      env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("已添加告警 ops（dingtalk）"), std::string::npos) << r.out;

  r = RunHestrel({"alert", "list"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // The list shows the URL with the 26-letter access_token cut to "abcd…".
  EXPECT_NE(r.out.find("ops  dingtalk  https://oapi.dingtalk.com/robot/send?access_token=abcd…"),
            std::string::npos)
      << r.out;
  // The 19-character secret is shown as its first 4 characters.
  EXPECT_NE(r.out.find("密钥: SECf…"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("事件: crashed（服务器崩溃）, recovered（服务器已恢复）"), std::string::npos) << r.out;
  // Neither the whole secret nor a long run of the URL key may appear in the output.
  EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret printed";
  EXPECT_EQ(r.out.find("abcdefghijklmnop"), std::string::npos) << "URL key printed";

  // Bad input: the reason, exit 1, nothing saved.
  std::string before = *ReadText(dir / "ws/alerts.json");
  // Each command breaks one rule; "--secret" with no value that follows it is a usage error.
  struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"alert", "add", "x", "telegram", "https://x.test/"}, "错误: 未知的告警类型 \"telegram\""},
      {{"alert", "add", "x", "webhook", "file:///etc/passwd"}, "错误: 告警地址必须是 http:// 或 https://"},
      {{"alert", "add", "ops", "webhook", "https://x.test/"}, "错误: 已有名为 \"ops\" 的告警"},
      {{"alert", "add", "q", "onebot", "http://127.0.0.1:5700"}, "错误: onebot 类型需要 --group"},
      {{"alert", "add", "x", "webhook", "https://x.test/", "--secret"}, "错误: 用法: hestrel alert add"},
      {{"alert", "remove", "nobody"}, "错误: 没有名为 \"nobody\" 的告警"},
      {{"alert", "frobnicate"}, "错误: 用法: hestrel alert add"},
  };
  for (const auto& c : bad) {
    r = RunHestrel(c.args, env);
    // Each bad command exits 1, prints its reason on stderr and leaves the file's bytes unchanged.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(*ReadText(dir / "ws/alerts.json"), before) << c.args[1];
  }

  r = RunHestrel({"alert", "remove", "ops"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunHestrel({"alert", "list"}, env);
  // With its only target removed, the list reports that no alerts are set.
  EXPECT_NE(r.out.find("尚未设置告警"), std::string::npos) << r.out;
}

}  // namespace
