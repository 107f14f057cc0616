/*
 * End-to-end tests of AlertSender, Alerts and the command-line tool against local HTTPS receivers.
 * The fixture trusts the test CA, bypasses proxies for loopback, runs one HttpsServer and collects
 * panel-log lines through LogLines. Signatures are recomputed with OpenSSL directly. The tests
 * check each type's request on the wire, that queuing never waits for a receiver, bounded retries,
 * per-target lanes, queue overflow, the test command, and the disk-space notice.
 */
#include "alerts/alert_sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "alert_receiver.h"
#include "https_server.h"
#include "run_binary.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::Received;
using testing_support::Receiver;
using testing_support::ScopedEnv;
using testing_support::TestCaFile;

// The panel-log lines a sender wrote.
class LogLines {
 public:
  std::function<void(const std::string&)> sink() {
    // Workers call the sink from their own threads, hence the mutex. The lambda captures this, so
    // the LogLines must outlive every sender it feeds.
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    // Returns a copy, so a test reads a snapshot while workers may still append.
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL. A 32-byte HMAC
  // needs 4 × 11 + 1 = 45 bytes and yields 44 characters, which the resize keeps.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// base64(HMAC-SHA256(key, data)) by OpenSSL itself, as a receiver checks it.
std::string signature(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For dingtalk the key is the secret and the data "<ms>\n<secret>". For feishu the key is
  // "<timestamp>\n<secret>" and the data is empty.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return base64(mac, len);
}

AlertTarget target(std::string name, AlertType type, std::string url, std::string secret = "") {
  AlertTarget t;
  t.name = std::move(name);
  t.type = type;
  t.url = std::move(url);
  t.secret = std::move(secret);
  t.events = DefaultAlertEvents();
  return t;
}

// The timestamps in signed requests come from Options.clock, not from this message's time.
const AlertMessage kCrash{
    .event = AlertEvent::Crashed, .server = "生存服", .time = 1735891745, .details = "退出码 1"};

class AlertSenderTest : public ::testing::Test {
 protected:
  AlertSender::Options options(std::chrono::milliseconds timeLimit = 5s, int attempts = 3) {
    // A 20 ms backoff keeps the retry tests short while still exercising the pause.
    return {.capacity = 32,
            .timeLimit = timeLimit,
            .attempts = attempts,
            .backoff = 20ms,
            .clock = [] { return std::chrono::system_clock::now(); },
            .log = log_.sink()};
  }

  ScopedEnv ca_{"SSL_CERT_FILE", TestCaFile()};
  ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
  HttpsServer server_;
  LogLines log_;
};

TEST_F(AlertSenderTest, EachTypeReachesItsReceiverSignedAndChecked) {
  Receiver webhook(server_, "/hook", 204, "");
  Receiver feishu(server_, "/feishu", 200, R"({"code":0,"msg":"success","data":{}})");
  Receiver ding(server_, "/robot/send", 200, R"({"errcode":0,"errmsg":"ok"})");
  Receiver wecom(server_, "/cgi-bin/webhook/send", 200, R"({"errcode":0,"errmsg":"ok"})");
  Receiver onebot(server_, "/bot/send_group_msg", 200,
                  R"({"status":"ok","retcode":0,"data":{"message_id":7}})");
  Receiver discord(server_, "/api/webhooks/1/tok", 204, "");
  // The onebot base URL ends in a slash; the receiver listens at /bot/send_group_msg.
  AlertTarget qq = target("qq", AlertType::Onebot, server_.url("/bot/"));
  qq.group = "123456";
  qq.token = "onebot-token";
  std::vector<AlertTarget> targets = {
      target("hook", AlertType::Webhook, server_.url("/hook"), "hook-key"),
      target("fs", AlertType::Feishu, server_.url("/feishu"), "fs-secret"),
      target("ding", AlertType::Dingtalk, server_.url("/robot/send?access_token=T"), "SECding"),
      target("wx", AlertType::Wecom, server_.url("/cgi-bin/webhook/send?key=K")),
      qq,
      target("dc", AlertType::Discord, server_.url("/api/webhooks/1/tok")),
  };
  {
    AlertSender sender(options());
    // Six target names give six lanes, delivering at once.
    for (const AlertTarget& t : targets) sender.Enqueue(t, kCrash);
    // The sender is destroyed at the end of this scope, after Drain, so every worker has logged
    // before the lines are read.
    ASSERT_TRUE(sender.Drain(30s));
  }
  std::vector<std::string> want;
  for (const AlertTarget& t : targets) want.push_back("ALERT " + t.name + " crashed 已发送");
  // Lanes end in any order, so both lists are sorted before comparing.
  std::vector<std::string> got = log_.lines();  // in the order the targets' lanes ended
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  std::string text = AlertText(kCrash);
  ASSERT_EQ(webhook.got().size(), 1u);
  Received w = webhook.got()[0];
  nlohmann::json doc = nlohmann::json::parse(w.body);
  EXPECT_EQ(doc["event"], "crashed");
  EXPECT_EQ(doc["server"], "生存服");
  EXPECT_EQ(doc["text"], text);
  EXPECT_EQ(doc["details"], "退出码 1");
  EXPECT_EQ(w.contentType, "application/json; charset=utf-8");

  ASSERT_EQ(feishu.got().size(), 1u);
  doc = nlohmann::json::parse(feishu.got()[0].body);
  EXPECT_EQ(doc["msg_type"], "text");
  EXPECT_EQ(doc["content"]["text"], text);
  std::string stamp = doc["timestamp"];
  // Options.clock is the system clock, so the stamp must lie within a minute of now.
  EXPECT_LE(std::abs(std::stoll(stamp) - std::time(nullptr)), 60);
  // The feishu signature is keyed with "<timestamp>\n<secret>" over empty data.
  EXPECT_EQ(doc["sign"], signature(stamp + "\n" + "fs-secret", ""));

  ASSERT_EQ(ding.got().size(), 1u);
  Received d = ding.got()[0];
  EXPECT_EQ(d.query["access_token"], "T");
  std::string ms = d.query["timestamp"];
  // The dingtalk stamp is in milliseconds, divided to seconds before comparing.
  EXPECT_LE(std::abs(std::stoll(ms) / 1000 - std::time(nullptr)), 60);
  EXPECT_EQ(d.query["sign"], signature("SECding", ms + "\n" + "SECding"));
  EXPECT_EQ(nlohmann::json::parse(d.body)["text"]["content"], text);

  ASSERT_EQ(wecom.got().size(), 1u);
  // Comparing parsed documents makes key order and spacing irrelevant. The patch puts the expected
  // text into the wecom skeleton.
  EXPECT_EQ(nlohmann::json::parse(wecom.got()[0].body),
            nlohmann::json::parse(R"({"msgtype":"text","text":{"content":""}})")
                .patch(nlohmann::json::parse(R"([{"op":"replace","path":"/text/content","value":)" +
                                             nlohmann::json(text).dump() + "}]")));

  ASSERT_EQ(onebot.got().size(), 1u);
  Received o = onebot.got()[0];
  EXPECT_EQ(o.authorization, "Bearer onebot-token");
  doc = nlohmann::json::parse(o.body);
  EXPECT_EQ(doc["group_id"], 123456);
  EXPECT_EQ(doc["message"], text);

  ASSERT_EQ(discord.got().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(discord.got()[0].body)["content"], text);
  // Only onebot carries a token, so the webhook request has no Authorization header.
  EXPECT_EQ(w.authorization, "") << "no token where none is set";
}

TEST_F(AlertSenderTest, EnqueueNeverWaitsForTheReceiver) {
  Receiver slow(server_, "/hook", 200, "");
  // hold makes the receiver take requests but keep its answer until release.
  slow.hold();
  AlertSender sender(options());
  AlertTarget t = target("ops", AlertType::Webhook, server_.url("/hook"));
  sender.Enqueue(t, kCrash);
  ASSERT_TRUE(slow.waitFor(1));                           // the receiver has the message and holds its answer
  for (int k = 0; k < 5; ++k) sender.Enqueue(t, kCrash);  // returns while it holds
  // The five Enqueue calls returned while the first try was still waiting, and nothing has been
  // logged yet.
  EXPECT_TRUE(log_.lines().empty());
  // A zero wait checks once: the lane is busy and holds five messages.
  EXPECT_FALSE(sender.Drain(0ms));
  slow.release();
  ASSERT_TRUE(sender.Drain(30s));
  // One lane delivers in order. Six messages fit under capacity 32, so all six arrive and none is
  // dropped.
  EXPECT_EQ(log_.lines(), std::vector<std::string>(6, "ALERT ops crashed 已发送"));
}

TEST_F(AlertSenderTest, NotifyReturnsWhileTheReceiverHangs) {
  Receiver slow(server_, "/hook", 200, "");
  slow.hold();
  // Alerts passes notices through its gate and then to a sender built from these options, for the
  // targets the callback returns.
  Alerts alerts(Alerts::Options{.server = "生存服",
                                .repeat = std::chrono::minutes(30),
                                .sender = options(),
                                .targets = [&]() -> Result<std::vector<AlertTarget>> {
                                  return std::vector<AlertTarget>{
                                      target("ops", AlertType::Webhook, server_.url("/hook"))};
                                }});
  alerts.Notify({AlertEvent::Crashed, "", "退出码 137"});
  ASSERT_TRUE(slow.waitFor(1));
  // The second crash falls inside the open incident, so the gate holds and counts it. The recovery
  // then carries heldBack 1.
  alerts.Notify({AlertEvent::Crashed, "", ""});  // held back by the gate, and never waits
  alerts.Notify({AlertEvent::Recovered, "", ""});
  EXPECT_TRUE(log_.lines().empty());
  slow.release();
  ASSERT_TRUE(alerts.Drain(30s));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"ALERT ops crashed 已发送", "ALERT ops recovered 已发送"}));
  // Only the first crash and the recovery reached the receiver.
  ASSERT_EQ(slow.got().size(), 2u);
  nlohmann::json recovered = nlohmann::json::parse(slow.got()[1].body);
  EXPECT_EQ(recovered["heldBack"], 1);
  EXPECT_NE(recovered["text"].get<std::string>().find("此前另有 1 条同类提醒未单独发送"), std::string::npos);
}

TEST_F(AlertSenderTest, FailingReceiversAreRetriedBoundedlyAndLogged) {
  // Each receiver fails differently. The 500 is retried. The errcode refusal is final. Flaky
  // answers 503 once, then succeeds. Hung never answers within the 300 ms limit.
  Receiver broken(server_, "/500", 500, "busy");
  Receiver refused(server_, "/sign", 200, R"({"errcode":310000,"errmsg":"sign not match"})");
  Receiver flaky(server_, "/flaky", 200, "");
  flaky.failFirst(1, 503);
  Receiver hung(server_, "/hang", 200, "");
  hung.hold();
  // A listener that takes each connection and closes it at once.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(listen(fd, 8), 0);
  std::atomic<int> closed{0};
  // Counting accepted connections shows how many tries the sender made. The thread ends when
  // accept4 fails.
  std::thread closer([&] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++closed;
      close(c);
    }
  });
  std::string closing = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  {
    // A 300 ms limit lets each hung try time out quickly. With 3 attempts, the hang lane takes
    // about 3 × 300 ms plus 20 and 40 ms of pauses.
    AlertSender sender(options(300ms, 3));
    sender.Enqueue(target("a500", AlertType::Webhook, server_.url("/500")), kCrash);
    sender.Enqueue(target("ding", AlertType::Dingtalk, server_.url("/sign")), kCrash);
    sender.Enqueue(target("closed", AlertType::Webhook, closing), kCrash);
    sender.Enqueue(target("hang", AlertType::Webhook, server_.url("/hang")), kCrash);
    sender.Enqueue(target("flaky", AlertType::Webhook, server_.url("/flaky")), kCrash);
    ASSERT_TRUE(sender.Drain(30s));
  }
  // Runs after the sender is gone. shutdown makes the blocked accept4 return an error, so the
  // closer thread exits and can be joined.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  closer.join();
  // The held answers are released only after the sender was destroyed, so the hung target's tries
  // all timed out.
  hung.release();
  // Each target has its own lane: the lines come in the order the lanes end.
  std::map<std::string, std::string> lines;
  // "ALERT " is six characters, so the space searched from index 6 ends the target name. The key
  // is "ALERT <name>".
  for (const std::string& line : log_.lines()) lines[line.substr(0, line.find(' ', 6))] = line;
  ASSERT_EQ(lines.size(), 5u);
  // Three tries, each answered 500, then the count suffix.
  EXPECT_EQ(lines["ALERT a500"], "ALERT a500 crashed 失败：HTTP 500 busy（已尝试 3 次）");
  EXPECT_EQ(broken.got().size(), 3u);
  EXPECT_EQ(lines["ALERT ding"],
            R"(ALERT ding crashed 失败：errcode 310000: {"errcode":310000,"errmsg":"sign not match"})");
  // A refusal in the body is judged final, so only one request was made.
  EXPECT_EQ(refused.got().size(), 1u) << "a refusal is not retried";
  EXPECT_TRUE(lines["ALERT closed"].starts_with("ALERT closed crashed 失败：无应答: ")) << lines["ALERT closed"];
  EXPECT_TRUE(lines["ALERT closed"].ends_with("（已尝试 3 次）")) << lines["ALERT closed"];
  // Each try opened a new connection, and each was closed at once.
  EXPECT_EQ(closed.load(), 3);
  EXPECT_TRUE(lines["ALERT hang"].starts_with("ALERT hang crashed 失败：无应答: ")) << lines["ALERT hang"];
  EXPECT_NE(lines["ALERT hang"].find("（已尝试 3 次）"), std::string::npos) << lines["ALERT hang"];
  EXPECT_EQ(hung.got().size(), 3u);
  EXPECT_EQ(lines["ALERT flaky"], "ALERT flaky crashed 已发送");
  // The first try got 503 and was retried after 20 ms; the second succeeded.
  EXPECT_EQ(flaky.got().size(), 2u);
}

// A receiver that takes a message and never answers holds back the messages
// for its own target only: another target's arrive meanwhile, in order.
TEST_F(AlertSenderTest, AHungReceiverHoldsBackOnlyItsOwnTarget) {
  Receiver hung(server_, "/hang", 200, "");
  hung.hold();
  Receiver quick(server_, "/quick", 200, "");
  AlertSender sender(options());
  AlertTarget stuck = target("stuck", AlertType::Webhook, server_.url("/hang"));
  AlertTarget ops = target("ops", AlertType::Webhook, server_.url("/quick"));
  sender.Enqueue(stuck, kCrash);
  // The stuck lane's worker is now busy with its first message.
  ASSERT_TRUE(hung.waitFor(1));
  sender.Enqueue(stuck, kCrash);
  AlertMessage recovered = kCrash;
  recovered.event = AlertEvent::Recovered;
  // The ops lane has its own worker, so its messages go out while stuck's worker waits.
  sender.Enqueue(ops, kCrash);
  sender.Enqueue(ops, recovered);
  ASSERT_TRUE(quick.waitFor(2));
  // 200 ms is too short for the stuck message: its time limit is 5 s.
  EXPECT_FALSE(sender.Drain(200ms)) << "the hung receiver still holds its first message";
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ALERT ops crashed 已发送", "ALERT ops recovered 已发送"}));
  // The second stuck message stays queued behind the first in its lane.
  EXPECT_EQ(hung.got().size(), 1u) << "the second message for the hung target waits for the first";
  hung.release();
  ASSERT_TRUE(sender.Drain(30s));
  // Two ops lines and two stuck lines, once the held answer is released.
  EXPECT_EQ(log_.lines().size(), 4u);
  EXPECT_EQ(hung.got().size(), 2u);
}

TEST_F(AlertSenderTest, AFullQueueDropsTheOldestAndSaysSo) {
  Receiver slow(server_, "/hook", 200, "");
  slow.hold();
  AlertSender::Options o = options();
  o.capacity = 2;
  AlertSender sender(o);
  AlertTarget t = target("t", AlertType::Webhook, server_.url("/hook"));
  auto message = [](AlertEvent event) {
    AlertMessage m = kCrash;
    m.event = event;
    return m;
  };
  sender.Enqueue(t, message(AlertEvent::Crashed));
  // The worker has taken the first message off the queue, so it does not count against capacity 2.
  ASSERT_TRUE(slow.waitFor(1));  // on its way; the queue is empty
  // Trace: [Recovered], then [Recovered, GaveUp]. Hung drops Recovered. DiskLow drops GaveUp,
  // leaving [Hung, DiskLow] with 2 dropped.
  for (AlertEvent e : {AlertEvent::Recovered, AlertEvent::GaveUp, AlertEvent::Hung, AlertEvent::DiskLow})
    sender.Enqueue(t, message(e));
  EXPECT_EQ(sender.dropped(), 2);
  slow.release();
  ASSERT_TRUE(sender.Drain(30s));
  // The drop line comes after the first crash line. The worker reports drops when it takes its
  // next item, Hung, before sending it.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"ALERT t crashed 已发送", "ALERT 队列已满，丢弃了最早的 2 条告警",
                                      "ALERT t hung 已发送", "ALERT t disk-low 已发送"}));
}

TEST_F(AlertSenderTest, TheTestCommandReportsTheReceiversAnswer) {
  Receiver ding(server_, "/robot/send", 200, R"({"errcode":0,"errmsg":"ok"})");
  testing_support::TempDir dir;
  // The child process gets its own workspace, the test CA, the loopback proxy bypass and the fixed
  // time zone.
  testing_support::RunOptions env{.env = {{"HESTREL_HOME", dir / "ws"},
                                          {"SSL_CERT_FILE", TestCaFile()},
                                          {"no_proxy", "127.0.0.1,localhost"},
                                          {"TZ", "CST-8"}}};
  // Adds a signed dingtalk target named ops to the workspace; the next runs use it.
  auto r = testing_support::RunHestrel(
      {"alert", "add", "ops", "dingtalk", server_.url("/robot/send?access_token=T"), "--secret",
       "SECsecret0123456789"},
      env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The test command prints the receiver's HTTP status and body.
  r = testing_support::RunHestrel({"alert", "test", "ops"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"(已发送测试消息。接收方应答: HTTP 200 {"errcode":0,"errmsg":"ok"})"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(ding.got().size(), 1u);
  Received d = ding.got()[0];
  EXPECT_EQ(d.query["sign"],
            signature("SECsecret0123456789", d.query["timestamp"] + "\nSECsecret0123456789"));
  std::string content = nlohmann::json::parse(d.body)["text"]["content"];
  EXPECT_TRUE(content.starts_with("【ws】测试消息（")) << content;

  // The same receiver now refuses. The command exits with status 1 and reports the errcode on
  // stderr.
  ding.answer(200, R"({"errcode":310000,"errmsg":"sign not match"})");
  r = testing_support::RunHestrel({"alert", "test", "ops"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("错误: 发送失败：errcode 310000"), std::string::npos) << r.err;
  // Both runs appended to the workspace's panel log; the secret must appear in neither line.
  std::optional<std::string> log = testing_support::ReadText(dir / "ws/logs/panel.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("ALERT ops test 已发送\n"), std::string::npos) << *log;
  EXPECT_NE(log->find("ALERT ops test 失败：errcode 310000"), std::string::npos) << *log;
  EXPECT_EQ(log->find("SECsecret"), std::string::npos) << "no secret in the panel log";
}

TEST(AlertDiskTest, LowFreeSpaceIsReportedBelowTheSetting) {
  // The arguments are free bytes and the limit in MiB. Exactly 1024 MiB free against a 1024 limit
  // is not low; 300 MiB is.
  EXPECT_FALSE(DiskLowNotice(100, 0).has_value()) << "0 turns the check off";
  EXPECT_FALSE(DiskLowNotice(2048ull << 20, 1024).has_value());
  EXPECT_FALSE(DiskLowNotice(1024ull << 20, 1024).has_value());
  std::optional<AlertNotice> low = DiskLowNotice(300ull << 20, 1024);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->event, AlertEvent::DiskLow);
  EXPECT_EQ(low->details, "工作目录所在磁盘仅剩 300 MiB，低于设定的 1024 MiB。");

  testing_support::TempWorkspace ws;
  Result<uint64_t> free = FreeBytes(ws.path());
  ASSERT_TRUE(free.ok()) << free.message();
  Config config;
  // 2^20 MiB above the actual free space is a terabyte more, so the check must report low space.
  config.AlertDiskFreeMiB = static_cast<int64_t>(*free >> 20) + (1 << 20);  // a terabyte more than there is
  EXPECT_TRUE(CheckWorkspaceDisk(config).has_value());
  // A 1 MiB limit assumes the test disk has more than 1 MiB free.
  config.AlertDiskFreeMiB = 1;
  EXPECT_FALSE(CheckWorkspaceDisk(config).has_value());
  // A path that does not exist makes FreeBytes fail.
  EXPECT_FALSE(FreeBytes(ws / "missing/dir").ok());
}

}  // namespace
