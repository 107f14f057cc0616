/*
 * Runs the built hestrel-web binary in a temporary workspace and talks to it over raw sockets with
 * hand-written HTTP/1.1, so each check sees the exact bytes the panel sends. RunningPanel saves a
 * Config on a free port, stores the test password, spawns the binary (optionally under prlimit)
 * with its output in panel.out, and waits for the startup line; its destructor kills the process.
 * The helpers build requests from a Head, log in, pull out the session cookie, and parse status
 * lines and headers. The tests cover Host and Origin refusal, HEAD framing, per-route session and
 * CSRF checks, alert listing, login throttling, password changes and running out of descriptors.
 */
#include "web/panel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "alert_receiver.h"
#include "alerts/alert_targets.h"
#include "base/text.h"
#include "https_server.h"
#include "run_binary.h"
#include "test_server.h"
#include "web/password.h"
#include "web/sessions.h"
#include "workspace.h"

// Passed to posix_spawnp so the panel runs with the test process's environment, including
// variables a test sets before starting it.
extern char** environ;

namespace {

// ---- The running panel, over raw HTTP ---------------------------------------

constexpr char kPassword[] = "panel-test-password";

// The built hestrel-web in a fresh workspace with its password set, killed
// with the test.
class RunningPanel {
 public:
  /// fileLimit > 0: started under that RLIMIT_NOFILE.
  explicit RunningPanel(const std::function<void(Config&)>& adjust = {}, int fileLimit = 0) {
    Config config;
    config.WebPort = testing_support::FreePort();
    if (adjust) adjust(config);
    EXPECT_TRUE(config.Save().ok());
    port_ = static_cast<int>(config.WebPort);
    SetPassword(kPassword);
    // hestrel-web is expected in the same directory as the hestrel binary the test support
    // locates.
    std::string web = DirName(testing_support::HestrelBinary()) + "/hestrel-web";
    std::vector<std::string> argv;
    // The limit string is built every time but used only when fileLimit > 0. Soft and hard limits
    // are both set, e.g. 64 gives "--nofile=64:64".
    std::string limit = "--nofile=" + std::to_string(fileLimit) + ":" + std::to_string(fileLimit);
    // prlimit wraps the command, so the limit is already in force when the panel execs and before
    // it opens anything.
    if (fileLimit > 0)
      argv = {"prlimit", limit, "--", web, "web"};
    else
      argv = {web, "web"};
    // posix_spawnp takes a null-terminated array of mutable char*. These pointers point into
    // argv's strings, so argv must outlive the spawn.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string out = ws_ / "panel.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null and stdout goes to panel.out, truncated at each start. stderr is
    // then duplicated from fd 1, so both streams land in the one file the startup wait reads.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The p variant searches PATH, which "prlimit" needs; web is already a full path.
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Rereads panel.out until the startup line appears or 20 s pass. On timeout the test goes on,
    // with the output shown in the failure.
    bool up = testing_support::WaitFor(
        [&] {
          return testing_support::ReadText(out).value_or("").find("Web 面板已启动") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(up) << testing_support::ReadText(out).value_or("");
  }
  // pid_ stays -1 unless a spawn set it. SIGKILL gives the panel no chance to run shutdown code,
  // and waitpid reaps it so no zombie remains.
  ~RunningPanel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The Host and Origin the panel accepts as its own: IPv4 loopback with the chosen port.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }

  /// Stores a new password as `hestrel web passwd` does.
  static void SetPassword(const std::string& password) {
    // ASSERT in a void function returns early, so a failed hash leaves the stored password
    // unchanged.
    Result<std::string> hash = HashWebPassword(password);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE(StoreWebPasswordHash(WebPasswordFile(), *hash).ok());
  }

 private:
  // Constructed before the constructor body runs and destroyed after the destructor body has
  // killed the panel, so the workspace exists for the panel's whole life.
  testing_support::TempWorkspace ws_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Plain IPv4 loopback TCP. On connect failure it returns an empty UniqueFd, which callers test
// with valid().
UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Everything the panel sends until it closes (or 10 s pass).
std::string readAll(int fd) {
  // Polls in 200 ms slices so the 10 s deadline is rechecked. Reading stops at EOF (n == 0) or an
  // error, and a timeout returns whatever arrived so far.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends the bytes on a new connection, ends the sending side, and gives
// everything that comes back.
std::string roundTrip(int port, const std::string& bytes) {
  // Returns "" when the connection or the full write fails, which statusOf turns into 0. The
  // SHUT_WR half-close tells the panel no more requests follow on this connection.
  UniqueFd fd = connectTo(port);
  if (!fd.valid()) return "";
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "";
  ::shutdown(fd.get(), SHUT_WR);
  return readAll(fd.get());
}

// Field order matters because requests are brace-initialised positionally as {method, path, host,
// headers, body}.
struct Head {
  std::string method, path, host;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// An empty host leaves out the Host header entirely, for the "none at all" case. Content-Length is
// added for any body and for every POST, so an empty POST sends "Content-Length: 0".
std::string requestText(const Head& r) {
  std::string text = r.method + " " + r.path + " HTTP/1.1\r\n";
  if (!r.host.empty()) text += "Host: " + r.host + "\r\n";
  for (const std::string& h : r.headers) text += h + "\r\n";
  if (!r.body.empty() || r.method == "POST")
    text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return text + "\r\n" + r.body;
}

// Gives 0 for anything that is not an HTTP/1.1 status line, such as "" from a failed roundTrip.
// For "HTTP/1.1 421 Misdirected", substr(9, 3) is "421".
int statusOf(std::string_view response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return static_cast<int>(LeadingDigits(response.substr(9, 3)));
}

// A header's value in the first response, or "".
std::string headerOf(std::string_view response, std::string_view name) {
  // Only the first response's header block is searched. Starting the loop at the first CRLF skips
  // the status line.
  std::string_view head = response.substr(0, response.find("\r\n\r\n"));
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    // For the last header line, find returns npos, and npos - at - 2 wraps to a huge count that
    // substr clips to the end of head.
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    // The name is compared ignoring ASCII case and must be followed directly by ':', so
    // "Set-Cookie2" never matches "Set-Cookie". The value is trimmed of spaces.
    if (line.size() > name.size() + 1 && EqualFoldAscii(line.substr(0, name.size()), name) &&
        line[name.size()] == ':')
      return std::string(TrimSpace(line.substr(name.size() + 1)));
  }
  return "";
}

// The password is spliced in as it is, so it must need no JSON escaping.
std::string loginBody(const std::string& password) { return "{\"password\": \"" + password + "\"}"; }

// POST /api/login with the panel's own Host and Origin unless told otherwise.
std::string login(const RunningPanel& p, const std::string& password, std::string host = "",
                  std::string origin = "") {
  // Empty means the panel's own Host and Origin, so login cannot send a request with no Host;
  // those cases use requestText directly.
  if (host.empty()) host = p.host();
  if (origin.empty()) origin = p.origin();
  return roundTrip(p.port(), requestText({"POST",
                                          "/api/login",
                                          host,
                                          {"Origin: " + origin, "Content-Type: application/json"},
                                          loginBody(password)}));
}

// "hestrel_session=..." of a successful login.
std::string cookieOf(const std::string& response) {
  // Keeps the name=value pair before the first ';' and drops the cookie attributes. If there is no
  // Set-Cookie, this gives "".
  std::string set = headerOf(response, "Set-Cookie");
  return set.substr(0, set.find(';'));
}

// A WebSocket version 13 handshake with a fixed Sec-WebSocket-Key. It carries the session cookie
// and an Origin the caller chooses.
Head upgrade(const std::string& host, const std::string& cookie, const std::string& origin) {
  return {"GET",
          "/ws",
          host,
          {"Cookie: " + cookie, "Origin: " + origin, "Connection: Upgrade", "Upgrade: websocket",
           "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}};
}

TEST(WebPanel, ForgedHostIsRefusedBeforeAnythingElse) {
  // panel.lan is listed without a port, so it is allowed at any port, including the bare Host
  // below.
  RunningPanel p([](Config& c) { c.WebHosts = {"panel.lan"}; });
  int port = p.port();
  std::string ps = std::to_string(port);
  // A rebinding page's guesses neither get through nor slow down the operator.
  for (int k = 0; k < 6; ++k) {
    std::string r = login(p, "wrong", "evil.example:" + ps, "http://evil.example:" + ps);
    ASSERT_EQ(statusOf(r), 421) << r;
    EXPECT_EQ(headerOf(r, "Connection"), "close");
  }
  std::string r = login(p, kPassword, "evil.example:" + ps, "http://evil.example:" + ps);
  ASSERT_EQ(statusOf(r), 421) << r;
  std::string good = login(p, kPassword);
  ASSERT_EQ(statusOf(good), 200) << good;
  std::string cookie = cookieOf(good);

  struct Case {
    std::string host;
    bool allowed;
  } hosts[] = {
      {"127.0.0.1:" + ps, true},
      {"localhost:" + ps, true},
      {"[::1]:" + ps, true},
      {"panel.lan", true},
      {"panel.lan:" + ps, true},
      {"evil.example:" + ps, false},
      {"localhost.evil.example:" + ps, false},
      {"127.0.0.1:1", false},
      {"127.0.0.1", false},
      {"", false},  // none at all
  };
  for (const Case& h : hosts) {
    // The Origin mirrors the Host, so in these rows only the Host decides.
    std::string origin = "http://" + h.host;
    struct Kind {
      const char* what;
      Head request;
      int allowed;
    } kinds[] = {
        {"page", {"GET", "/", h.host}, 200},
        {"missing page", {"GET", "/nothing", h.host}, 404},
        {"status", {"GET", "/api/status", h.host, {"Cookie: " + cookie}}, 200},
        {"command", {"POST", "/api/command", h.host, {"Cookie: " + cookie, "Origin: " + origin}, "{}"}, 403},
        {"console", upgrade(h.host, cookie, origin), 101},
    };
    // The command row expects 403 because it carries no CSRF token: once the Host passes, the
    // request fails at the next check, not at the route.
    for (Kind& k : kinds) {
      std::string got = roundTrip(port, requestText(k.request));
      // A refused Host gives 421 for every kind, before the page lookup, the session check, CSRF
      // or the upgrade are reached.
      EXPECT_EQ(statusOf(got), h.allowed ? k.allowed : 421) << k.what << " with Host " << h.host << ":\n"
                                                            << got;
    }
  }
  // The console's Origin is a name of the panel, not merely the Host's twin.
  EXPECT_EQ(statusOf(roundTrip(port, requestText(upgrade(p.host(), cookie, "http://localhost:" + ps)))), 101);
  // A listed name is accepted as the console's Origin with https even though this panel runs plain
  // HTTP.
  EXPECT_EQ(statusOf(roundTrip(port, requestText(upgrade(p.host(), cookie, "https://panel.lan")))), 101);
  EXPECT_EQ(statusOf(roundTrip(port, requestText(upgrade(p.host(), cookie, "http://evil.example:" + ps)))),
            403);
  EXPECT_EQ(statusOf(roundTrip(port, requestText(upgrade(p.host(), cookie, "null")))), 403);
}

TEST(WebPanel, HeadResponsesHaveNoBody) {
  RunningPanel p;
  std::string cookie = cookieOf(login(p, kPassword));
  ASSERT_FALSE(cookie.empty());
  struct Case {
    Head head;
    int status;
  } cases[] = {
      {{"HEAD", "/", p.host()}, 200},
      {{"HEAD", "/nothing", p.host()}, 404},
      {{"HEAD", "/api/status", p.host()}, 401},
      {{"HEAD", "/api/status", p.host(), {"Cookie: " + cookie}}, 200},
      {{"HEAD", "/api/backups", p.host(), {"Cookie: " + cookie}}, 200},
      {{"HEAD", "/api/log", p.host(), {"Cookie: " + cookie}}, 200},
      {{"HEAD", "/api/session", p.host(), {"Cookie: " + cookie}}, 200},
      {{"HEAD", "/api/nothing", p.host(), {"Cookie: " + cookie}}, 404},
      {{"HEAD", "/api/login", p.host()}, 401},
  };
  // Each HEAD, then a GET on the same connection: what follows the HEAD's
  // header must be the GET's answer.
  for (const Case& c : cases) {
    // An unauthenticated GET, so it answers 401. Connection: close makes the panel end the
    // connection after it, so readAll returns without waiting out its 10 s.
    Head next{"GET", "/api/session", p.host(), {"Connection: close"}};
    std::string got = roundTrip(p.port(), requestText(c.head) + requestText(next));
    EXPECT_EQ(statusOf(got), c.status) << c.head.path << ":\n" << got;
    // A HEAD answer still states the Content-Length its GET would have, although no body follows.
    EXPECT_NE(headerOf(got, "Content-Length"), "") << c.head.path;
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // The bytes right after the HEAD's header block must start the GET's 401 response; any body
    // sent with the HEAD would come first.
    EXPECT_EQ(statusOf(got.substr(end + 4)), 401) << c.head.path << ": a body after the HEAD's header:\n"
                                                  << got;
  }
  // A refused Host closes the connection: nothing follows.
  std::string refused = roundTrip(p.port(), requestText({"HEAD", "/", "evil.example"}));
  EXPECT_EQ(statusOf(refused), 421);
  // find + 4 equal to the size means nothing at all follows the 421's header block.
  EXPECT_EQ(refused.find("\r\n\r\n") + 4, refused.size()) << refused;
}

// Each route's checks, and the same checks for a path without a route: a
// visitor without a session learns nothing of what exists, a change needs
// the session's CSRF token and the panel's Origin.
TEST(WebPanel, EveryRouteAppliesItsChecks) {
  RunningPanel p;
  std::string loggedIn = login(p, kPassword);
  std::string cookie = "Cookie: " + cookieOf(loggedIn);
  // With exceptions disabled, a non-JSON body gives a discarded value, so the ASSERT on contains
  // fails cleanly instead of throwing.
  nlohmann::json session =
      nlohmann::json::parse(loggedIn.substr(loggedIn.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(session.contains("csrf")) << loggedIn;
  std::string csrf = "X-CSRF-Token: " + session["csrf"].get<std::string>();
  std::string origin = "Origin: " + p.origin();
  // Three header sets: none, session cookie only, and the full set a change needs (cookie, CSRF
  // token and the panel's Origin).
  std::vector<std::string> none, user{cookie}, change{cookie, csrf, origin};
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string error;  // the answer's "error", when it has one
  } cases[] = {
      {"GET", "/api/status", none, "", 401, "请先登录"},
      {"GET", "/api/nothing", none, "", 401, "请先登录"},
      {"GET", "/api/nothing", user, "", 404, "没有这个接口"},
      {"GET", "/api/login", user, "", 404, "没有这个接口"},
      {"GET", "/api/backups", user, "", 200, ""},
      {"PUT", "/api/status", user, "", 405, "不支持的请求方法"},
      {"POST", "/index.html", change, "{}", 405, "不支持的请求方法"},
      {"GET", "/nothing.html", none, "", 404, "没有这个页面"},
      {"POST", "/api/nothing", none, "{}", 401, "请先登录"},
      {"POST", "/api/nothing", user, "{}", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/nothing", change, "{}", 404, "没有这个接口"},
      {"POST", "/api/session", change, "{}", 404, "没有这个接口"},
      {"POST", "/api/logout", user, "{}", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/start", user, "{}", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/stop", {cookie, "X-CSRF-Token: 00"}, "{}", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST",
       "/api/stop",
       {cookie, csrf, "Origin: http://evil.example"},
       "{}",
       403,
       "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/command", change, "[1]", 400, "请求格式无效"},
      {"POST", "/api/command", change, "{}", 400, "请求格式无效"},
      {"POST", "/api/command", change, R"({"line": "say a\nstop"})", 400, "命令不能包含换行或 NUL 字符"},
      {"POST", "/api/restore", change, R"({"name": "nothing", "confirm": "yes"})", 400, "编号无效。"},
      {"POST", "/api/update", user, "{}", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/rollback", user, "{}", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/update", change, R"({"version": 5})", 400, "请求格式无效"},
      {"POST", "/api/login", {"Origin: http://evil.example"}, loginBody(kPassword), 403, "请求来源无效"},
      {"POST", "/api/login", none, "{}", 400, "请求格式无效"},
      {"GET", "/api/alerts", none, "", 401, "请先登录"},
      {"POST", "/api/alert-test", user, R"({"name": "ops"})", 403, "请求无效（CSRF 校验失败），请刷新页面"},
      {"POST", "/api/alert-test", change, R"({"name": 7})", 400, "请求格式无效"},
      {"POST", "/api/alert-test", change, R"({"name": "nobody"})", 404,
       "没有名为 \"nobody\" 的告警（hestrel alert list 列出全部）"},
  };
  for (const Case& c : cases) {
    std::string got = roundTrip(p.port(), requestText({c.method, c.path, p.host(), c.headers, c.body}));
    EXPECT_EQ(statusOf(got), c.status) << c.method << " " << c.path << " " << c.body << ":\n" << got;
    nlohmann::json answer =
        nlohmann::json::parse(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4)), nullptr, false);
    std::string error =
        answer.is_object() && answer.contains("error") ? answer["error"].get<std::string>() : "";
    EXPECT_EQ(error, c.error) << c.method << " " << c.path << " " << c.body;
  }
  // Logged out, the session is gone.
  EXPECT_EQ(statusOf(roundTrip(p.port(), requestText({"POST", "/api/logout", p.host(), change, "{}"}))), 200);
  EXPECT_EQ(statusOf(roundTrip(p.port(), requestText({"GET", "/api/session", p.host(), user}))), 401);
}

// The alert targets as the panel shows them: secrets masked, never sent to
// the page; "send a test" reaches the receiver and brings its answer back.
TEST(WebPanel, AlertTargetsAreListedMaskedAndTested) {
  // The test CA lets the panel verify the local HTTPS receiver, and no_proxy keeps loopback
  // requests off any proxy. Both are set before the panel is spawned with this environment.
  testing_support::ScopedEnv ca("SSL_CERT_FILE", testing_support::TestCaFile());
  testing_support::ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  testing_support::HttpsServer https;
  testing_support::Receiver receiver(https, "/hook", 200, "thanks");
  RunningPanel p;
  Result<AlertTarget> target = MakeAlertTarget(
      {.name = "ops", .type = "webhook", .url = https.url("/hook?key=s3cr3tkey0123456789abcdef"), .secret = "hook-secret-value"});
  ASSERT_TRUE(target.ok()) << target.message();
  ASSERT_TRUE(AddAlertTarget(*target).ok());

  std::string loggedIn = login(p, kPassword);
  std::string cookie = "Cookie: " + cookieOf(loggedIn);
  nlohmann::json session = nlohmann::json::parse(loggedIn.substr(loggedIn.find("\r\n\r\n") + 4));
  std::vector<std::string> change{cookie, "X-CSRF-Token: " + session["csrf"].get<std::string>(),
                                  "Origin: " + p.origin()};

  std::string listed = roundTrip(p.port(), requestText({"GET", "/api/alerts", p.host(), {cookie}}));
  ASSERT_EQ(statusOf(listed), 200) << listed;
  EXPECT_EQ(listed.find("hook-secret-value"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("s3cr3tkey0123456789abcdef"), std::string::npos) << listed;
  nlohmann::json alerts = nlohmann::json::parse(listed.substr(listed.find("\r\n\r\n") + 4))["alerts"];
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["name"], "ops");
  EXPECT_EQ(alerts[0]["type"], "webhook");
  // The secret field is present and non-empty even though the secret itself never appears, so the
  // page is shown a masked value.
  EXPECT_FALSE(alerts[0]["secret"].get<std::string>().empty());
  EXPECT_NE(alerts[0]["events"].size(), 0u);

  std::string tested =
      roundTrip(p.port(), requestText({"POST", "/api/alert-test", p.host(), change, R"({"name": "ops"})"}));
  ASSERT_EQ(statusOf(tested), 200) << tested;
  nlohmann::json answer = nlohmann::json::parse(tested.substr(tested.find("\r\n\r\n") + 4));
  EXPECT_EQ(answer["message"], "已发送测试消息。");
  EXPECT_EQ(answer["answer"], "接收方应答: HTTP 200 thanks");
  // Exactly one request reached the receiver, and it is a test event, so "send a test" did not
  // also fire other alerts.
  ASSERT_EQ(receiver.got().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(receiver.got()[0].body)["event"], "test");
  std::string log = testing_support::ReadText(Config().PanelLog()).value_or("");
  EXPECT_NE(log.find("测试告警 ops"), std::string::npos) << log;
  EXPECT_NE(log.find("ALERT ops test 已发送"), std::string::npos) << log;
}

TEST(WebPanel, ParallelLoginsAreCountedWhenAdmitted) {
  RunningPanel p;
  // Four wrong guesses at once, four more once the wait is over.
  auto round = [&] {
    std::vector<std::thread> threads;
    std::vector<int> statuses(4);
    // Four logins in flight at once, each on its own connection.
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] { statuses[k] = statusOf(login(p, "wrong password")); });
    for (std::thread& t : threads) t.join();
    return std::make_pair(std::count(statuses.begin(), statuses.end(), 401),
                          std::count(statuses.begin(), statuses.end(), 429));
  };
  auto [tried, refused] = round();
  // Only kFreeFailures + 1 of the parallel guesses are tried; the rest get 429. Each attempt is
  // counted as it is admitted, so simultaneous guesses cannot all slip past the limit together.
  EXPECT_EQ(tried, LoginThrottle::kFreeFailures + 1);
  // Long enough, per the expectations, for the wait that follows the first round to lapse.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::tie(tried, refused) = round();
  EXPECT_EQ(tried, 1) << "guesses past the wait";
  EXPECT_EQ(refused, 3);
  // Right after the second round's failure, even the correct password is refused with 429 until
  // the new wait is over.
  EXPECT_EQ(statusOf(login(p, kPassword)), 429);
}

TEST(WebPanel, ChangedPasswordTakesEffectAtOnce) {
  RunningPanel p;
  std::string oldLogin = login(p, kPassword);
  ASSERT_EQ(statusOf(oldLogin), 200) << oldLogin;
  std::string cookie = cookieOf(oldLogin);
  Head status{"GET", "/api/status", p.host(), {"Cookie: " + cookie}};
  ASSERT_EQ(statusOf(roundTrip(p.port(), requestText(status))), 200);
  // A live console of the old session stays open until the change.
  UniqueFd viewer = connectTo(p.port());
  std::string up = requestText(upgrade(p.host(), cookie, p.origin()));
  ASSERT_EQ(::write(viewer.get(), up.data(), up.size()), static_cast<ssize_t>(up.size()));
  char buf[4096];
  // A single read is assumed to hold at least the 101 status line.
  ssize_t n = ::read(viewer.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  ASSERT_EQ(statusOf(std::string_view(buf, static_cast<size_t>(n))), 101);

  // Written while the panel runs; the next requests show the new hash applies without a restart.
  RunningPanel::SetPassword("a-new-password");
  EXPECT_EQ(statusOf(roundTrip(p.port(), requestText(status))), 401) << "a session from before the change";
  EXPECT_EQ(statusOf(login(p, kPassword)), 401) << "the old password";
  std::string fresh = login(p, "a-new-password");
  EXPECT_EQ(statusOf(fresh), 200) << fresh;
  Head freshStatus{"GET", "/api/status", p.host(), {"Cookie: " + cookieOf(fresh)}};
  EXPECT_EQ(statusOf(roundTrip(p.port(), requestText(freshStatus))), 200);
  // The old session's console is closed (whatever it still got before).
  readAll(viewer.get());
  pollfd pf{viewer.get(), POLLIN, 0};
  // Readable with nothing to read: poll reports 1 and recv returns 0, which is EOF, meaning the
  // panel closed the console.
  EXPECT_EQ(::poll(&pf, 1, 0), 1);
  EXPECT_EQ(::recv(viewer.get(), buf, sizeof buf, MSG_DONTWAIT), 0) << "the console stays open";
}

// The CPU time the process has used, from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::string stat = testing_support::ReadText("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The process name in parentheses may contain spaces, so parsing starts after the last ')'. The
  // +2 skips ") ", leaving field 3 (state) first.
  std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
  int64_t ticks = 0;
  for (int field = 3; field <= 15 && !rest.empty(); ++field) {
    // Fields 14 and 15 are utime and stime in clock ticks, added before the field is skipped. At
    // 100 ticks per second, 250 ticks give 2500 ms.
    if (field == 14 || field == 15) ticks += LeadingDigits(rest);  // utime, stime
    rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The descriptors the process has open, from /proc.
int openDescriptors(pid_t pid) {
  int n = 0;
  // Counts names not starting with '.', which skips . and ..; gives 0 when the directory cannot be
  // opened.
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(WebPanel, OutOfDescriptorsPausesAccepting) {
  struct Case {
    const char* what;
    int startLimit;  // RLIMIT_NOFILE the panel starts with (0: the usual)
    bool squeeze;    // then lowered to what it has open, and two more
  } cases[] = {
      {"started under 64 descriptors", 64, false},
      {"left without descriptors", 0, true},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime inside the panel needs descriptors of its own
    // (its checks and reports open files), so a panel left with none is a
    // test of the runtime, not of the panel: the plain build runs this case.
    if (c.squeeze) continue;
#endif
    RunningPanel p({}, c.startLimit);
    if (c.squeeze) {
      // Lowering the running panel's limit to what it holds plus two leaves room for about two
      // more descriptors while it keeps serving.
      rlim_t open = static_cast<rlim_t>(openDescriptors(p.pid()));
      rlimit lim{open + 2, open + 2};
      ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    }
    std::vector<UniqueFd> idle;
    // A hundred connections that send nothing; with descriptors short, the panel cannot accept
    // most of them, so they stay queued.
    for (int k = 0; k < 100; ++k) {
      idle.push_back(connectTo(p.port()));
      ASSERT_TRUE(idle.back().valid());
    }
    // After 300 ms to settle, CPU use over 3 s must stay under 500 ms, so the panel must not spin
    // retrying accepts that fail for want of descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto before = cpuTime(p.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto used = cpuTime(p.pid()) - before;
    EXPECT_LT(used.count(), 500) << c.what << ": ms of CPU in 3 s with 100 idle connections";
    // Closing the idle connections frees their slots; within 10 s the panel must answer a page
    // again, so accepting resumes after the pause.
    idle.clear();
    bool answers = testing_support::WaitFor(
        [&] {
          return statusOf(roundTrip(p.port(), requestText({"GET", "/", p.host(), {}}))) == 200;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(answers) << c.what;
  }
}

}  // namespace
