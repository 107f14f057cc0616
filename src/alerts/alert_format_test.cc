/*
 * Tests FormatAlert, CheckAlertReply and the text helpers against fixed expected strings. The
 * fixture pins TZ to CST-8, so local times render as +08:00. A fixed time point makes signed
 * formats repeatable. One table-driven test checks every receiver type's URL, headers and body for
 * the same crash message. Others check the webhook HMAC header, how each type's reply is judged,
 * and base64, query escaping, text cutting and the Discord length cap.
 */
#include "alerts/alert_format.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "workspace.h"

namespace {

using testing_support::ScopedEnv;

// 2025-01-03 16:09:05 at +08:00, and 123 ms.
const std::time_t kTime = 1735891745;
// The extra 123 ms makes the two signed formats differ visibly: dingtalk's millisecond stamp is
// 1735891745123, while feishu's seconds stamp stays 1735891745.
const auto kNow = std::chrono::system_clock::from_time_t(kTime) + std::chrono::milliseconds(123);

// Every format test uses this message. heldBack = 2 makes the text end with the note about two
// held-back alerts. The details hold a newline and quotes, so the expected bodies show the JSON
// escapes \n and \".
AlertMessage crash() {
  return {.event = AlertEvent::Crashed,
          .server = "生存服",
          .time = kTime,
          .details = "退出码 1\n[12:00:00] \"boom\"",
          .heldBack = 2};
}

// The text of crash() as it stands inside a JSON string.
const std::string kText =
    "【生存服】服务器崩溃（2025-01-03 16:09:05）\\n退出码 1\\n[12:00:00] \\\"boom\\\"\\n"
    "请查看 logs/console.log 找出原因。\\n（此前另有 2 条同类提醒未单独发送）";

// Only name, type, url and secret are set. The default empty secret is what the unsigned cases
// rely on to expect no timestamp, sign or signature header.
AlertTarget target(AlertType type, std::string url, std::string secret = "") {
  AlertTarget t;
  t.name = "t";
  t.type = type;
  t.url = std::move(url);
  t.secret = std::move(secret);
  return t;
}

class AlertFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    // Restoring TZ first and then calling tzset hands later tests the zone they started with.
    tz_.reset();
    tzset();
  }
  // In POSIX TZ syntax the sign is inverted, so CST-8 is eight hours east of UTC. That is why
  // kTime renders as 16:09:05+08:00.
  std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", "CST-8");
};

TEST_F(AlertFormatTest, EachTypeGetsItsOwnRequest) {
  // The base URL ends in a slash, yet the expected URL has a single slash before send_group_msg.
  // The token contains a space and must reach the Authorization header unchanged.
  AlertTarget onebot = target(AlertType::Onebot, "http://127.0.0.1:5700/");
  onebot.group = "123456789";
  onebot.token = "tok en";
  // Every type sends this header first; only onebot with a token adds a second one.
  const std::string json = "Content-Type: application/json; charset=utf-8";
  // The fields are compared as exact strings, so key order matters. Feishu's timestamp and sign
  // come before msg_type. Signed dingtalk appends with & to an existing query and with ? when
  // there is none. The webhook puts the full text in "text" and the raw details in "details".
  struct Case {
    const char* what;
    AlertTarget target;
    std::string url;
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {"webhook",
       target(AlertType::Webhook, "https://hooks.test/a?b=1"),
       "https://hooks.test/a?b=1",
       {json},
       R"({"event":"crashed","label":"服务器崩溃","server":"生存服","time":"2025-01-03T16:09:05+08:00","subject":"",)"
       R"("text":")" +
           kText + R"(","details":"退出码 1\n[12:00:00] \"boom\"","heldBack":2})"},
      {"feishu without secret",
       target(AlertType::Feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/x"),
       "https://open.feishu.cn/open-apis/bot/v2/hook/x",
       {json},
       R"({"msg_type":"text","content":{"text":")" + kText + R"("}})"},
      {"feishu signed",
       target(AlertType::Feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/x", "feishu-secret"),
       "https://open.feishu.cn/open-apis/bot/v2/hook/x",
       {json},
       R"({"timestamp":"1735891745","sign":"UYGwrlQqZh45eJ0r6ymWOsCavO8+loMKDdLvHpVpaKg=","msg_type":"text",)"
       R"("content":{"text":")" +
           kText + R"("}})"},
      {"dingtalk without secret",
       target(AlertType::Dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=T"),
       "https://oapi.dingtalk.com/robot/send?access_token=T",
       {json},
       R"({"msgtype":"text","text":{"content":")" + kText + R"("}})"},
      {"dingtalk signed",
       target(AlertType::Dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=T",
              "SECtest0123456789"),
       "https://oapi.dingtalk.com/robot/send?access_token=T&timestamp=1735891745123"
       "&sign=OOjAShNUhF7QmFcqKE1X4QBGKTtKtXja0uCB3mBRUZ0%3D",
       {json},
       R"({"msgtype":"text","text":{"content":")" + kText + R"("}})"},
      {"dingtalk signed, URL without query",
       target(AlertType::Dingtalk, "https://ding.test/send", "SECtest0123456789"),
       "https://ding.test/send?timestamp=1735891745123&sign=OOjAShNUhF7QmFcqKE1X4QBGKTtKtXja0uCB3mBRUZ0%3D",
       {json},
       R"({"msgtype":"text","text":{"content":")" + kText + R"("}})"},
      {"wecom",
       target(AlertType::Wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=K"),
       "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=K",
       {json},
       R"({"msgtype":"text","text":{"content":")" + kText + R"("}})"},
      {"onebot",
       onebot,
       "http://127.0.0.1:5700/send_group_msg",
       {json, "Authorization: Bearer tok en"},
       R"({"group_id":123456789,"message":")" + kText + R"(","auto_escape":true})"},
      {"discord",
       target(AlertType::Discord, "https://discord.com/api/webhooks/1/x"),
       "https://discord.com/api/webhooks/1/x",
       {json},
       R"({"content":")" + kText + R"(","allowed_mentions":{"parse":[]}})"},
  };
  for (const Case& c : cases) {
    // The message and time are the same for every case, so any difference comes from the target
    // alone.
    Result<AlertRequest> req = FormatAlert(c.target, crash(), kNow);
    // ASSERT stops at the first case that cannot be formatted; c.what names it.
    ASSERT_TRUE(req.ok()) << c.what << ": " << req.message();
    EXPECT_EQ(req->url, c.url) << c.what;
    EXPECT_EQ(req->headers, c.headers) << c.what;
    EXPECT_EQ(req->body, c.body) << c.what;
  }
}

// The Test event has empty details and heldBack 0, so the text carries no held-back note. Header 0
// is the content type and header 1 the signature. The signature is pinned as hex, so any change to
// the body's serialization also changes the expected header.
TEST_F(AlertFormatTest, SignedWebhookCarriesTheBodysHmac) {
  Result<AlertRequest> req = FormatAlert(target(AlertType::Webhook, "https://h.test/", "key"),
                                         {.event = AlertEvent::Test, .server = "s", .time = kTime}, kNow);
  ASSERT_TRUE(req.ok());
  ASSERT_EQ(req->headers.size(), 2u);
  EXPECT_EQ(req->body,
            R"({"event":"test","label":"测试消息","server":"s","time":"2025-01-03T16:09:05+08:00",)"
            R"("subject":"","text":"【s】测试消息（2025-01-03 16:09:05）\n收到即表示告警设置正确。",)"
            R"("details":"","heldBack":0})");
  // HMAC-SHA256 of that body under "key", computed apart from the code under test.
  EXPECT_EQ(req->headers[1],
            "X-Hestrel-Signature: sha256=2836619c88f9df7bc9f0e782a2d0456ecb787041bcefe1e15743a7f248e5ba1a");
}

// Points the table covers: webhook and discord accept 2xx with an empty body, since they have no
// code to check. 429 and 5xx are retried; 404 and 401 are not. Feishu accepts either "code" or
// "StatusCode" equal to zero. A non-JSON body or a missing errcode is a final failure. Onebot
// counts retcode 1 with status "async" as success.
TEST(AlertReplyTest, EachTypeIsJudgedByItsOwnAnswer) {
  struct Case {
    AlertType type;
    long status;
    const char* body;
    bool ok;
    bool retry;
    // The expected error is searched as a substring. Success rows use an empty string, which
    // std::string::find reports at position 0, so they check nothing of the message.
    const char* error;  // a part of the message
  } cases[] = {
      {AlertType::Webhook, 200, "", true, false, ""},
      {AlertType::Webhook, 204, "", true, false, ""},
      {AlertType::Discord, 204, "", true, false, ""},
      {AlertType::Webhook, 500, "oops", false, true, "HTTP 500 oops"},
      {AlertType::Discord, 429, R"({"retry_after":1})", false, true, "HTTP 429"},
      {AlertType::Webhook, 404, "", false, false, "HTTP 404"},
      {AlertType::Feishu, 200, R"({"code":0,"msg":"success","data":{}})", true, false, ""},
      {AlertType::Feishu, 200, R"({"StatusCode":0,"StatusMessage":"success"})", true, false, ""},
      {AlertType::Feishu, 200,
       R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour"})", false, false,
       "code 19021: {\"code\":19021,\"msg\":\"sign match fail"},
      {AlertType::Dingtalk, 200, R"({"errcode":0,"errmsg":"ok"})", true, false, ""},
      {AlertType::Dingtalk, 200, R"({"errcode":310000,"errmsg":"sign not match"})", false, false,
       "errcode 310000"},
      {AlertType::Wecom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", false, false,
       "errcode 93000"},
      {AlertType::Wecom, 200, "<html>proxy</html>", false, false, "应答不是 JSON"},
      {AlertType::Dingtalk, 200, R"({"ok":true})", false, false, "应答缺少 errcode"},
      {AlertType::Onebot, 200, R"({"status":"ok","retcode":0,"data":{"message_id":1}})", true, false, ""},
      {AlertType::Onebot, 200, R"({"status":"async","retcode":1,"data":null})", true, false, ""},
      {AlertType::Onebot, 200, R"({"status":"failed","retcode":100,"data":null})", false, false,
       "retcode 100"},
      {AlertType::Onebot, 401, "", false, false, "HTTP 401"},
      {AlertType::Onebot, 503, "", false, true, "HTTP 503"},
  };
  for (const Case& c : cases) {
    AlertReply r = CheckAlertReply(c.type, c.status, c.body);
    // Streaming the body names the failing row, since several rows share a type and status.
    EXPECT_EQ(r.status.ok(), c.ok) << c.body;
    EXPECT_EQ(r.retry, c.retry) << c.status << " " << c.body;
    EXPECT_NE(r.status.message().find(c.error), std::string::npos) << r.status.message();
  }
}

// The three Base64 cases cover zero, one and two padding characters. queryEscape encodes +, / and
// = and writes space as %20, and each byte of a UTF-8 character is encoded separately. CutText
// counts characters, not bytes, and the "…" counts toward the limit: four characters at limit 3
// become two plus "…".
TEST(AlertTextTest, HelpersAndLimits) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(queryEscape("a+b/c=d 版"), "a%2Bb%2Fc%3Dd%20%E7%89%88");
  EXPECT_EQ(CutText("一二三", 3), "一二三");
  EXPECT_EQ(CutText("一二三四", 3), "一二…");
  // Discord refuses more than 2000 characters: a long console tail is cut.
  AlertMessage m{
      .event = AlertEvent::Crashed, .server = "s", .time = kTime, .details = std::string(5000, 'x')};
  Result<AlertRequest> req = FormatAlert(target(AlertType::Discord, "https://d.test/"), m, kNow);
  ASSERT_TRUE(req.ok());
  // 2100 bytes leaves room for the JSON around the content and for the multi-byte header text. The
  // uncut body would be over 5000 bytes.
  EXPECT_LT(req->body.size(), 2100u);
  // "x…" right before the closing quote shows the cut fell inside the details and ended in the
  // ellipsis.
  EXPECT_NE(req->body.find("x…\""), std::string::npos);
}

}  // namespace
